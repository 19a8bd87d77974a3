/*
 * Turns the tensor reader's three-way answer into a load status: a missing table counts as
 * success, and `out` is emptied so no earlier contents pass for one.
 */
#include "core/frontend_table.h"

#include "core/tensor_data.h"

namespace murmex {

murmex_status read_frontend_table(const GgufFile & file, const char * name, int64_t count, const char * tag,
                                  std::vector<float> & out) {
    const int r = read_f32_tensor(file.gguf, file.path.c_str(), name, static_cast<size_t>(count), tag, out);
    if (r == 1) {
        out.clear();
        return MURMEX_STATUS_OK;
    }
    return r == 0 ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace murmex
