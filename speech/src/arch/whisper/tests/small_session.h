#pragma once

// Runs of the small random-weight model: loading a written copy, teaching it to end its decodes, sessions
// and test audio.

#include "graph_runner.h"
#include "small_model.h"

#include <memory>
#include <vector>

namespace whisper_test {

struct SessionDeleter {
    void operator()(murmex_session * s) const { murmex_session_free(s); }
};
using SessionPtr = std::unique_ptr<murmex_session, SessionDeleter>;

// The small model written to a temporary file and loaded; null after a failure (reported).
ModelPtr load_small(const SmallModel & spec = SmallModel{});

// From decoder position `from` on, every position row becomes `scale` times the end-of-text embedding, and
// the final norm passes its input unscaled: random weights then end each decode after `from` positions.
void end_decodes_at(const ModelPtr & model, int from, float scale = 50.0f);
// The end-of-text embedding row set to zeros: its logit stays 0, below the best random one.
void never_end(const ModelPtr & model);
// The same for every timestamp token: random picks then bring no timestamp back into a window, unless the
// timestamp rules force one.
void quiet_timestamps(const ModelPtr & model);

SessionPtr open_session(const ModelPtr & model, int n_threads = 2);
// One thread and F32 caches, as transformers' generate computes; null after a failure (reported).
SessionPtr open_generate_like_session(const ModelPtr & model);
// One greedy attempt and no window judged silent: generate has no thresholds.
murmex_whisper_run_ext single_greedy_attempt();

// Seeded noise of `n` samples, loud enough to give the encoder something to read.
std::vector<float> noise(size_t n, uint32_t seed = 1);

murmex_run_params run_params(int timestamps = 0, const char * language = "en");

} // namespace whisper_test
