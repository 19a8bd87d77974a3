// The Silero detector on the real v6.2 weights: microseconds per 512-sample frame for live feeds of a
// few frames and for blocks of 256 frames, on one and two threads.
#include <benchmark/benchmark.h>

#include "murmex.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// SONVERA_CACHE wins when it is set and not empty; otherwise the base is .cache/sonvera under
// HOME. With SONVERA_CACHE=/data the file is looked for in /data/models/gguf.
std::filesystem::path model_path() {
    const char * cache = std::getenv("SONVERA_CACHE");
    const char * home = std::getenv("HOME");
    const std::filesystem::path base =
        (cache != nullptr && *cache != '\0')
            ? std::filesystem::path(cache)
            : std::filesystem::path(home != nullptr ? home : "") / ".cache" / "sonvera";
    return base / "models" / "gguf" / "silero-vad-v6.2-F32.gguf";
}

// The static is initialised on the first call, so all configurations share one load. The model is
// kept until the process ends, and a failed load exits at once because no configuration could run.
murmex_model * shared_model() {
    static murmex_model * model = [] {
        murmex_log_set(nullptr, nullptr);
        murmex_model * m = nullptr;
        if (murmex_model_load_file(model_path().c_str(), nullptr, &m) != MURMEX_STATUS_OK) {
            std::fprintf(stderr, "silero_vad_bench: cannot load %s (run scripts/fetch-models)\n",
                         model_path().c_str());
            std::exit(1);
        }
        return m;
    }();
    return model;
}

// A voiced-like test signal: a gliding tone with harmonics and a little noise.
std::vector<float> signal(size_t n) {
    std::vector<float> out(n);
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The pitch glides between 110 and 170 Hz, once up and down every two seconds.
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.5 * t);
        double v = 0.0;
        for (int h = 1; h <= 5; ++h) {
            // Each harmonic is weaker by its number, so the fifth has a fifth of the fundamental's
            // amplitude.
            v += std::sin(2.0 * M_PI * f0 * h * t) / h;
        }
        // A linear congruential step that relies on unsigned wrap-around. The fixed seed gives the
        // same samples in each run.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 fall in [0, 1), so the noise stays within 0.005 of
        // zero.
        out[i] = static_cast<float>(0.2 * v + 0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    return out;
}

// Creates the session outside the timed loop and feeds it the same block again and again as one
// continuing stream. The first argument is the frame count and the second the thread count.
void feed(benchmark::State & state) {
    const int frames = static_cast<int>(state.range(0));
    murmex_vad_session_params params;
    murmex_vad_session_params_init(&params);
    params.n_threads = static_cast<int32_t>(state.range(1));
    murmex_vad_session * session = nullptr;
    if (murmex_vad_session_init(shared_model(), &params, &session) != MURMEX_STATUS_OK) {
        state.SkipWithError("session");
        return;
    }
    const std::vector<float> samples = signal(static_cast<size_t>(frames) * 512);
    for (auto _ : state) {
        if (murmex_vad_stream_feed(session, samples.data(), static_cast<int>(samples.size())) !=
            MURMEX_STATUS_OK) {
            // SkipWithError does not leave the loop by itself, so the break is needed; the session
            // is still freed below.
            state.SkipWithError("feed");
            break;
        }
        benchmark::DoNotOptimize(murmex_vad_probs(session));
    }
    // Wall time per frame in microseconds is 1e6 / frames_per_s.
    state.counters["frames_per_s"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    murmex_vad_session_free(session);
}

// Gives 22 configurations: 1 to 10 frames and 256 frames, each on one and two threads. The order
// within Args must match the range indices read in feed.
void arguments(benchmark::internal::Benchmark * b) {
    for (int threads : {1, 2}) {
        for (int frames = 1; frames <= 10; ++frames) {
            b->Args({frames, threads});
        }
        b->Args({256, threads});
    }
    b->ArgNames({"frames", "threads"});
}

BENCHMARK(feed)->Apply(arguments)->Unit(benchmark::kMicrosecond);

} // namespace
