// The Sortformer streaming diarizer over a long recording's log-mel features.
//
//   sortformer_bench <model.gguf> <seconds> <preset> <threads>
//
// <preset> is high_latency or low_latency. The features are a deterministic pattern (128 bins, 100 frames
// per second) that bench/sortformer_vs_nemo.py builds the same way. Prints one line: the real-time factor
// (wall time of the stream / audio time), the same from the median chunk time times the chunk count (which
// a pause of the process does not inflate), the emitted frames and the process's peak resident memory.
// Run each configuration in its own process.

#include "arch/sortformer/model.h"
#include "murmex.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s model.gguf seconds preset threads\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    const int preset = std::strcmp(argv[3], "low_latency") == 0 ? murmex::sortformer::preset_low_latency
                                                                : murmex::sortformer::preset_high_latency;
    const int threads = std::atoi(argv[4]);
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &params, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const auto & m = *static_cast<const murmex::sortformer::SortformerModel *>(model);
    const int n_mels = m.weights.hp.num_mels;
    const int T = static_cast<int>(seconds * 100);
    std::vector<float> mel(static_cast<size_t>(n_mels) * T);
    for (size_t i = 0; i < mel.size(); ++i) {
        mel[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i % 977)) +
                                    0.1 * static_cast<double>(i % 7));
    }
    std::vector<ggml_backend_t> list = m.backends.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
    const murmex::sortformer::StreamConfig cfg =
        murmex::sortformer::resolve_stream_config(m.weights.hp, preset);
    murmex::sortformer::DiarizerState state;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::vector<double> chunk_s;
    const murmex_status status = murmex::sortformer::stream_diarize_traced(
        state, m.weights, m.backend_name.c_str(), sched, threads, cfg, mel.data(), n_mels, T, nullptr,
        [&](const murmex::sortformer::ChunkTrace &) {
            const auto now = std::chrono::steady_clock::now();
            chunk_s.push_back(std::chrono::duration<double>(now - last).count());
            last = now;
        });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> sorted = chunk_s;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("murmex %s %.0fs threads %d: rtf %.4f (%.2f s) median-chunk rtf %.4f (%zu chunks) frames %d "
                "peak %.0f "
                "MB%s\n",
                argv[3], seconds, threads, wall / seconds, wall,
                median * static_cast<double>(chunk_s.size()) / seconds, chunk_s.size(), state.n_emitted,
                static_cast<double>(usage.ru_maxrss) / 1024.0, status == MURMEX_STATUS_OK ? "" : " FAILED");
    ggml_backend_sched_free(sched);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK ? 0 : 1;
}
