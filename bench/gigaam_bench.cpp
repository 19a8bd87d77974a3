// Times the speech library's run of one model on raw samples: a warm-up run, then the median of several.
//   gigaam_bench MODEL.gguf SAMPLES.f32 THREADS [RUNS]
// SAMPLES.f32 holds 16 kHz mono float32 samples. Prints one JSON line: audio seconds, median run seconds,
// real-time factor, peak resident memory, the library's own front-end, encoder and decoder times of the
// median run, and the token count.
#include "murmex.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// Keeps a run's wall time together with its stage times, so sorting by the former still leaves the
// matching stages attached.
struct Sample {
    double run_s = 0.0;
    murmex_timings stages{};
};

std::vector<float> read_samples(const char * path) {
    // Opening at the end makes tellg return the file size. A file that cannot be opened gives -1,
    // so it ends in the same empty result as an empty file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamsize bytes = in.tellg();
    if (bytes <= 0) {
        return {};
    }
    // The division drops a trailing partial sample: a 10-byte file gives 2 samples, and only 8
    // bytes are read.
    std::vector<float> samples(static_cast<size_t>(bytes) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: gigaam_bench MODEL.gguf SAMPLES.f32 THREADS [RUNS]\n");
        return 2;
    }
    const std::vector<float> samples = read_samples(argv[2]);
    if (samples.empty()) {
        std::fprintf(stderr, "gigaam_bench: %s: no samples\n", argv[2]);
        return 1;
    }
    const int threads = std::atoi(argv[3]);
    // At least one timed run is forced, since the median below indexes into the list and needs an
    // entry.
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    murmex_log_set(nullptr, nullptr);
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "gigaam_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
        murmex_model_free(model);
        return 1;
    }
    std::vector<Sample> timed;
    murmex_status status = MURMEX_STATUS_OK;
    // The bound is inclusive to make room for the warm-up at i = 0, which runs but is not stored:
    // 3 runs means 4 passes.
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        status = murmex_run(session, samples.data(), static_cast<int>(samples.size()), nullptr);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        Sample s;
        s.run_s = took.count();
        // The session is reused, so its stage times are copied out after each pass, before the
        // next run starts. The wall time has already been taken and does not include this.
        murmex_timings_init(&s.stages);
        murmex_get_timings(session, &s.stages);
        if (i > 0) {
            timed.push_back(s);
        }
    }
    std::sort(timed.begin(), timed.end(), [](const Sample & a, const Sample & b) { return a.run_s < b.run_s; });
    // With an odd count this is the true middle, index 1 of 3; with an even count it is the slower
    // of the middle two, index 2 of 4.
    const Sample & median = timed[timed.size() / 2];
    const double audio = static_cast<double>(samples.size()) / 16000.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Times come from the median run, but status and token count belong to the last one. Linux
    // reports ru_maxrss in KiB, so dividing by 1024 gives MiB, and the peak covers the whole
    // process, including model loading and warm-up. A run of 0.5 s on 10 s of audio prints a
    // real-time factor of 0.05.
    std::printf("{\"audio_s\": %.3f, \"run_s\": %.4f, \"rtf\": %.5f, \"peak_rss_mb\": %.1f, \"status\": %d, "
                "\"frontend_s\": %.4f, \"encoder_s\": %.4f, \"decoder_s\": %.4f, \"tokens\": %d}\n",
                audio, median.run_s, median.run_s / audio, static_cast<double>(usage.ru_maxrss) / 1024.0,
                static_cast<int>(status), median.stages.mel_ms / 1000.0, median.stages.encode_ms / 1000.0,
                median.stages.decode_ms / 1000.0, murmex_n_tokens(session));
    // The session was created from the model, so it is released first.
    murmex_session_free(session);
    murmex_model_free(model);
    return 0;
}
