// One Canary run on a WAV file, timed by phase.
//
//   canary_bench MODEL.gguf AUDIO.wav THREADS [TOKENS]
//
// Transcribes the file once to warm up and once measured, then once more with the decoder context cut
// to the prompt plus one position, which leaves the cross-attention projection and the prompt pass (the
// prefill). TOKENS caps the generated tokens through the session's decoder context (default 64), so both
// sides of a comparison can generate the same number. Prints one JSON line: real-time factor, phase
// times, generated tokens, per-token time and the process's peak resident memory. Run each configuration
// in its own process so the peak belongs to it.

#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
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
    int n_past = 0;
};

Timed run_once(murmex_model * model, const std::vector<float> & audio, int threads, int n_ctx) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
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
    t.n_past = static_cast<const murmex::canary::CanarySession *>(session)->kv.n_past;
    murmex_session_free(session);
    return t;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: canary_bench MODEL.gguf AUDIO.wav THREADS [TOKENS]\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    const int tokens = argc > 4 ? std::max(2, std::atoi(argv[4])) : 64;
    murmex_log_set(
        [](int level, const char * text, void *) {
            if (level == MURMEX_LOG_ERROR) {
                std::fprintf(stderr, "%s\n", text);
            }
        },
        nullptr);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.empty()) {
        std::fprintf(stderr, "canary_bench: no samples in %s\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "canary_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto & cm = *static_cast<const murmex::canary::CanaryModel *>(model);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    std::vector<int32_t> prompt;
    if (murmex::canary::prepare_prompt(cm.vocab, cm.hparams, 0, &rp, prompt) != MURMEX_STATUS_OK) {
        return 1;
    }
    const int p = static_cast<int>(prompt.size());

    run_once(model, audio, threads, p + tokens);
    const Timed full = run_once(model, audio, threads, p + tokens);
    const Timed prefill = run_once(model, audio, threads, p + 1);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const int steps = full.n_past - p;
    const double per_token_ms =
        steps > 0 ? (static_cast<double>(full.timings.decode_ms) - prefill.timings.decode_ms) / steps : 0.0;
    std::printf("{\"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, \"mel_ms\": %.1f, "
                "\"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"decode_ms\": %.1f, \"generated\": %d, "
                "\"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
                threads, audio_s, static_cast<int>(full.status), full.wall_s / audio_s,
                static_cast<double>(full.timings.mel_ms), static_cast<double>(full.timings.encode_ms),
                static_cast<double>(prefill.timings.decode_ms), static_cast<double>(full.timings.decode_ms),
                steps + 1, per_token_ms, usage.ru_maxrss / 1024.0);
    murmex_model_free(model);
    return full.status == MURMEX_STATUS_OK || full.status == MURMEX_STATUS_OUTPUT_TRUNCATED ? 0 : 1;
}
