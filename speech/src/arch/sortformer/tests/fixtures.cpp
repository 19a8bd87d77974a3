/*
 * Shared helpers for the tests: they load a model on the CPU backend, give access to its concrete
 * type, own a scheduler over its backends, and build configurations and compare float arrays.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sortformer_test {

// Returns null on failure; status may be null, and otherwise receives the load result either way.
ModelPtr load(const std::string & path, murmex_status * status) {
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), &params, &model);
    if (status != nullptr) {
        *status = s;
    }
    return ModelPtr(s == MURMEX_STATUS_OK ? model : nullptr);
}

// The cast is unchecked, so the model must really be a SortformerModel.
const murmex::sortformer::SortformerModel & as_sortformer(const murmex_model * model) {
    return *static_cast<const murmex::sortformer::SortformerModel *>(model);
}

Scheduler::Scheduler(const murmex::sortformer::SortformerModel & model) {
    // Copied because the scheduler call takes a non-const array and the model is const.
    std::vector<ggml_backend_t> list = model.backends.backends;
    sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
}

Scheduler::~Scheduler() {
    if (sched != nullptr) {
        ggml_backend_sched_free(sched);
    }
}

murmex::sortformer::StreamConfig stream_config(const murmex::sortformer::HParams & hp, int chunk, int rc,
                                               int fifo, int update, int cache) {
    // Fields not passed in, such as left_context, keep their defaults; neither the environment nor
    // the range checks are consulted.
    murmex::sortformer::StreamConfig c = murmex::sortformer::resolve_file_stream_config(hp);
    c.chunk_len = chunk;
    c.right_context = rc;
    c.fifo_len = fifo;
    c.update_period = update;
    c.spkcache_len = cache;
    return c;
}

float max_abs_difference(const float * a, const float * b, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

} // namespace sortformer_test
