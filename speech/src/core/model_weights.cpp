/*
 * Brings a model's weights from its file into back-end memory. Tensor descriptions come first,
 * then the family binds its handles to them, and only then is a back end chosen, a buffer
 * allocated and the data read. A failing step returns at once and leaves what was already filled
 * in to its owner.
 */
#include "core/model_weights.h"

#include "core/log.h"
#include "core/model.h"
#include "core/repacked_weights.h"
#include "core/tensor_data.h"

#include <gguf.h>

#include <memory>

namespace murmex {

murmex_status load_model_weights(murmex_model & model, const GgufFile & file,
                                 const murmex_model_load_params * params, const WeightsLoad & how,
                                 ggml_context *& weights, DeviceSelection & backends,
                                 ggml_backend_buffer_t & buffer) {
    // The true is no_alloc: `weights` receives descriptions only, since the data belongs in the
    // back-end buffer allocated below.
    gguf_init_params tensor_params{true, &weights};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Frees the file's metadata on every return; the tensors in `weights` live on.
    const auto gguf_guard = std::unique_ptr<gguf_context, decltype(&gguf_free)>(with_tensors, gguf_free);
    murmex_status s = how.bind(weights);
    if (s != MURMEX_STATUS_OK) {
        return s;
    }
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if ((s = select_model_backend(request, device, how.family, backends)) != MURMEX_STATUS_OK) {
        return s;
    }
    model.primary_backend = backends.primary;
    model.backend_name = ggml_backend_name(model.primary_backend);
    // Asked for only after bind, because the list consists of bound tensors.
    const std::vector<ggml_tensor *> products =
        how.product_weights ? how.product_weights() : std::vector<ggml_tensor *>{};
    buffer = alloc_weights_buffer(weights, products, model.primary_backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s", how.alloc_failure);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return load_tensor_data(file.path.c_str(), with_tensors, weights, how.family);
}

} // namespace murmex
