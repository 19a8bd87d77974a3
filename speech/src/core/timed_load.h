#pragma once

// A family's load entry: a new model filled by the family's own load step, with the time it took, and
// handed out only when the whole load succeeded.

#include "core/gguf_file.h"
#include "murmex.h"

#include <ggml.h>

#include <cstdint>
#include <memory>

namespace murmex {

template <class Model>
murmex_status load_timed(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out,
                         murmex_status (*load_into)(Model &, GgufFile &, const murmex_model_load_params *)) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    if (const murmex_status s = load_into(*model, file, &params); s != MURMEX_STATUS_OK) {
        return s;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex
