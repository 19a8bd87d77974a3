#pragma once

// Placing a model's weights: the file's tensor descriptions, the family's binding, the selected back
// ends, the weights buffer on the primary (the repacked product weights in a part of their own on the CPU)
// and the payloads read into it.

#include "core/backend_select.h"
#include "core/gguf_file.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <functional>
#include <vector>

namespace murmex {

// What differs between families.
struct WeightsLoad {
    const char * family = nullptr;        // tag of back-end selection and payload messages
    const char * alloc_failure = nullptr; // the message when the weights buffer cannot be had
    // Binds the described tensors to the family's handles; a status other than 0 ends the load.
    std::function<murmex_status(ggml_context * weights)> bind;
    // The bound tensors used only as the first operand of matrix products with F32 input, which the CPU
    // back end may keep repacked; empty when not set.
    std::function<std::vector<ggml_tensor *>()> product_weights = {};
};

// Fills `weights`, `backends` and `buffer` (kept and freed by the model) and the model's primary back end
// and its name. `params` may be null (the default back end). 4 for a file without readable tensors, 7
// when the buffer cannot be had, else the first failing step's status.
murmex_status load_model_weights(murmex_model & model, const GgufFile & file,
                                 const murmex_model_load_params * params, const WeightsLoad & how,
                                 ggml_context *& weights, DeviceSelection & backends,
                                 ggml_backend_buffer_t & buffer);

} // namespace murmex
