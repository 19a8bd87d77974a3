/*
 * Reads a file's tensor descriptions into a context, then gives those tensors memory and fills
 * them.
 */
#include "core/weight_upload.h"

#include "core/log.h"
#include "core/tensor_data.h"

namespace murmex {

murmex_status read_weight_context(const char * path, ggml_context *& weights) {
    gguf_init_params params{true, &weights};
    gguf_context * with_tensors = gguf_init_from_file(path, params);
    if (with_tensors == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Frees only the file index; the tensor context is separate and stays with the caller.
    gguf_free(with_tensors);
    return MURMEX_STATUS_OK;
}

murmex_status upload_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                             ggml_backend_t backend, ggml_backend_buffer_t & buffer, const char * tag) {
    // Memory must exist before load_tensor_data writes into it. If that load fails, the buffer
    // remains set for the caller to free.
    buffer = ggml_backend_alloc_ctx_tensors(weights, backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return load_tensor_data(path, gguf, weights, tag);
}

} // namespace murmex
