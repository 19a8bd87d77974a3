/*
 * Provides the model handles, sessions, audio clips and result vectors that the tests compare. A
 * test usually loads a model, opens a session on it, runs generated samples and then collects the
 * candidates, which refer to the latest run. Failures inside the helpers are recorded as non-fatal
 * expectations, so callers still have to check the returned handle.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>

namespace ecapa_test {

ModelPtr load(const std::string & path, murmex_status * status) {
    murmex_model * raw = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), nullptr, &raw);
    if (status != nullptr) {
        *status = s;
    }
    return ModelPtr(raw);
}

ModelPtr load_small(const SmallModel & model, murmex_status * status) {
    static std::atomic<int> counter{0};
    // The process id separates tests running in parallel and the counter separates calls within
    // one process. The file is removed whether or not the load succeeded.
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                       ("ecapa-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter++) + ".gguf");
    std::string why;
    EXPECT_TRUE(model.write(path.string(), why)) << why;
    ModelPtr loaded = load(path.string(), status);
    std::filesystem::remove(path);
    return loaded;
}

SessionPtr open_session(murmex_model * model, int n_threads) {
    murmex_langid_session_params params;
    murmex_langid_session_params_init(&params);
    params.n_threads = n_threads;
    murmex_langid_session * raw = nullptr;
    EXPECT_EQ(murmex_langid_session_init(model, &params, &raw), 0);
    return SessionPtr(raw);
}

std::vector<float> clip_samples(double seconds, int seed) {
    const int64_t n = static_cast<int64_t>(seconds * 16000);
    std::vector<float> out(static_cast<size_t>(n));
    int64_t state = seed;
    const int64_t amplitude = 8000;
    for (int64_t i = 0; i < n; ++i) {
        // The state stays below 2^31 and the multiplier below 2^31, so the product fits in
        // int64_t. The ten bits taken from it give noise from -512 to 511.
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF;
        const int64_t noise = ((state >> 16) & 0x3FF) - 512;
        // The pitch period changes every 1600 samples: seed 1 steps from 70 to 94 samples in
        // fours, then starts again.
        const int64_t period = 60 + 10 * seed + ((i / 1600) % 7) * 4;
        int64_t tri = ((i % period) * 4 * amplitude) / period;
        if (tri > 2 * amplitude) {
            tri = 4 * amplitude - tri;
        }
        tri -= amplitude;
        // Loudness cycles through one, two and three thirds every 4000 samples, and the last 1200
        // of each such block carry noise only.
        const int64_t level = 1 + (i / 4000) % 3;
        const int64_t gate = i % 4000 < 2800 ? 1 : 0;
        // Python's // floors; the product is negative for half the wave.
        const int64_t scaled = tri * level;
        // For -8000 this gives -((8000 + 2) / 3) = -2667, where plain integer division would give
        // -2666.
        const int64_t floored = scaled >= 0 ? scaled / 3 : -((-scaled + 2) / 3);
        out[static_cast<size_t>(i)] = static_cast<float>(floored * gate + noise) / 32768.0f;
    }
    return out;
}

std::vector<Candidate> candidates(const murmex_langid_session * session) {
    murmex_langid_result result;
    murmex_langid_result_init(&result);
    EXPECT_EQ(murmex_langid_get_result(session, &result), 0);
    std::vector<Candidate> out;
    for (int i = 0; i < result.n_candidates; ++i) {
        murmex_langid_candidate c;
        murmex_langid_candidate_init(&c);
        EXPECT_EQ(murmex_langid_get_candidate(session, i, &c), 0);
        out.push_back({c.label_index, c.code != nullptr ? c.code : "", c.prob, c.logit});
    }
    return out;
}

// A size mismatch or an empty reference yields infinity, so every upper bound in the tests fails.
// The small floor avoids dividing by zero when the reference is all zeros.
float relative_difference(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size() || b.empty()) {
        return INFINITY;
    }
    float worst = 0.0f;
    float scale = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return worst / std::max(scale, 1e-30f);
}

} // namespace ecapa_test
