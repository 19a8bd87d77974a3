/*
 * Loads a minimal model family through the same steps a real family loader takes, so those shared
 * helpers get exercised on fuzzed files. The exported table points at the load function, which
 * reads the keys first, then picks a backend, opens the tensor metadata, binds one weight,
 * allocates its buffer and fills it. Each step needs what earlier ones stored in the model.
 */
#include "fuzz_family.h"

#include "core/backend_select.h"
#include "core/bind_tensor.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/model.h"
#include "core/session.h"
#include "core/tensor_data.h"

#include <cstdint>
#include <vector>

namespace fuzz_family {
namespace {

// Pointers stay null until load fills them, so a half-loaded model can be deleted at any step. The
// selection member is destroyed after this destructor body, hence after the buffer is freed.
struct Model : murmex_model {
    ~Model() override {
        if (buffer != nullptr)
            ggml_backend_buffer_free(buffer);
        if (weights != nullptr)
            ggml_free(weights);
        if (tensors != nullptr)
            gguf_free(tensors);
    }
    murmex::DeviceSelection selection;
    gguf_context * tensors = nullptr;
    ggml_context * weights = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Writes *out only on success; each failure after the allocation goes through fail, which deletes
// the model.
murmex_status load(murmex::GgufFile & file, const murmex_model_load_params &, murmex_model ** out) {
    auto * model = new Model();
    model->ops = &ops;
    const auto fail = [&](murmex_status status) {
        delete model;
        return status;
    };
    uint32_t width = 0;
    // Width becomes the expected weight shape below: 1 to 4096 pass, 0 and 4097 are refused.
    if (murmex::kv_require_u32(file.gguf, "stt.fuzz.width", "fuzz", width) != MURMEX_STATUS_OK ||
        width == 0 || width > 4096) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    int32_t n = 0;
    std::vector<int32_t> ids;
    std::vector<float> table;
    murmex::kv_try_int(file.gguf, "stt.fuzz.n", n);
    murmex::kv_try_i32_array(file.gguf, "stt.fuzz.ids", ids);
    if (murmex::read_capability_flags(file.gguf, model->capabilities) != MURMEX_STATUS_OK ||
        murmex::read_language_lists(file.gguf, *model) != MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    // The result is ignored, so the outcome of this read does not decide the load.
    murmex::read_f32_tensor(file.gguf, file.path.c_str(), "fuzz.table", 0, "fuzz", table);
    if (murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fuzz", model->selection) !=
        MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_BACKEND_ERROR);
    }
    // The true is no_alloc: the context gets tensor descriptions without data, which is why a
    // buffer is allocated before load_tensor_data runs.
    gguf_init_params params{true, &model->weights};
    model->tensors = gguf_init_from_file(file.path.c_str(), params);
    if (model->tensors == nullptr) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    const int64_t shape[] = {static_cast<int64_t>(width)};
    if (murmex::bind_tensor(model->weights, "fuzz.weight", types, 2, shape, 1, "fuzz") == nullptr) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    model->buffer = ggml_backend_alloc_ctx_tensors(model->weights, model->selection.primary);
    if (model->buffer == nullptr) {
        return fail(MURMEX_STATUS_OUT_OF_MEMORY);
    }
    if (const murmex_status status =
            murmex::load_tensor_data(file.path.c_str(), file.gguf, model->weights, "fuzz");
        status != MURMEX_STATUS_OK) {
        return fail(status);
    }
    model->roles = MURMEX_ROLE_VAD; // never served here: the role check refuses it after a full load
    *out = model;
    return MURMEX_STATUS_OK;
}

} // namespace

const murmex::ArchOps ops = {"fuzz",  load,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace fuzz_family
