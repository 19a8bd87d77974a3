// One Granite Speech run on a WAV file, timed by phase.
//
//   granite_bench MODEL.gguf AUDIO.wav THREADS
//
// Transcribes the file once to warm up and once measured. With MURMEX_NO_REPETITION_GUARD=1 a model of
// random weights writes until its budget, so the generated count is known before the peer runs. Prints
// one JSON line: real-time factor, phase times, generated tokens, per-token time and the process's peak
// resident memory. Run each configuration in its own process so the peak belongs to it.

#include "arch/granite/model.h"
#include "wav_input.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Timed {
    murmex_status status = MURMEX_STATUS_OK;
    double wall_s = 0.0;
    murmex_timings timings{};
    int generated = 0;
    int n_audio = 0;
};

Timed run_once(murmex_model * model, const std::vector<float> & audio, int threads) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    Timed t;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        t.status = MURMEX_STATUS_INVALID_ARGUMENT;
        return t;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    const auto start = std::chrono::steady_clock::now();
    t.status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    t.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    murmex_timings_init(&t.timings);
    murmex_get_timings(session, &t.timings);
    const auto * s = static_cast<const murmex::granite::GraniteSession *>(session);
    t.generated = s->n_generated;
    t.n_audio = s->n_audio;
    murmex_session_free(session);
    return t;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: granite_bench MODEL.gguf AUDIO.wav THREADS\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    murmex_log_set(
        [](int level, const char * text, void *) {
            if (level == MURMEX_LOG_ERROR) {
                std::fprintf(stderr, "%s\n", text);
            }
        },
        nullptr);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.empty()) {
        std::fprintf(stderr, "granite_bench: no samples in %s\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "granite_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    run_once(model, audio, threads);
    const Timed full = run_once(model, audio, threads);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    // The decode timing covers the prefill; the steps are what remains of the wall time.
    const double prefill_ms = full.timings.decode_ms;
    const double steps_ms = full.wall_s * 1e3 - full.timings.mel_ms - full.timings.encode_ms - prefill_ms;
    std::printf(
        "{\"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, \"mel_ms\": %.1f, "
        "\"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"steps_ms\": %.1f, \"n_audio\": %d, \"generated\": %d, "
        "\"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
        threads, audio_s, static_cast<int>(full.status), full.wall_s / audio_s,
        static_cast<double>(full.timings.mel_ms), static_cast<double>(full.timings.encode_ms), prefill_ms,
        steps_ms, full.n_audio, full.generated, full.generated > 1 ? steps_ms / (full.generated - 1) : 0.0,
        usage.ru_maxrss / 1024.0);
    murmex_model_free(model);
    return full.status == MURMEX_STATUS_OK || full.status == MURMEX_STATUS_OUTPUT_TRUNCATED ? 0 : 1;
}
