#pragma once

// What the Sortformer tests share: the small converted model, its goldens and a scheduler over the
// model's back ends.

#include "arch/sortformer/model.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <memory>
#include <string>
#include <vector>

namespace sortformer_test {

inline const std::string data_dir = SORTFORMER_TEST_DATA;
inline const std::string small_model = data_dir + "/sortformer_small.gguf";

struct ModelFree {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
using ModelPtr = std::unique_ptr<murmex_model, ModelFree>;

ModelPtr load(const std::string & path, murmex_status * status = nullptr);
const murmex::sortformer::SortformerModel & as_sortformer(const murmex_model * model);

struct Scheduler {
    explicit Scheduler(const murmex::sortformer::SortformerModel & model);
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler & operator=(const Scheduler &) = delete;
    ggml_backend_sched_t sched = nullptr;
};

// The small golden configuration, by the five values the reference script sets.
murmex::sortformer::StreamConfig stream_config(const murmex::sortformer::HParams & hp, int chunk, int rc,
                                               int fifo, int update, int cache);

float max_abs_difference(const float * a, const float * b, size_t n);

} // namespace sortformer_test
