// One Qwen3-ASR run on a WAV file, timed by phase.
//
//   qwen3_asr_bench MODEL.gguf AUDIO.wav THREADS
//
// Transcribes one second of the file to warm up, then the whole file once, measured, with the run's
// performance breakdown switched on (MURMEX_PERF_DEBUG), from which the prefill (the encoder and the prompt
// pass, up to the first token) and per-token times are read. Prints one JSON line: real-time factor, phase
// times, generated tokens, per-token time and the process's peak resident memory. Run with
// MURMEX_NO_REPETITION_GUARD=1 so the decode runs to its budget, and each configuration in its own process so
// the peak belongs to it.

#include "murmex.h"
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

// The perf breakdown of the last run.
struct Breakdown {
    double prefill_ms = 0.0;
    double step_loop_ms = 0.0;
    int steps = 0;
};

double field(const std::string & text, const char * name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + std::strlen(name));
}

void on_log(int level, const char * text, void * user) {
    const std::string t = text;
    if (level == MURMEX_LOG_DEBUG && t.find("qwen3_asr perf breakdown:") != std::string::npos) {
        auto * b = static_cast<Breakdown *>(user);
        b->prefill_ms = field(t, "prefill_build") + field(t, "prefill_compute") + field(t, "prefill_logits");
        b->step_loop_ms = field(t, "step_loop");
        const size_t at = t.find("ms  (", t.find("step_loop"));
        b->steps = at == std::string::npos ? 0 : std::atoi(t.c_str() + at + 5);
    } else if (level == MURMEX_LOG_ERROR) {
        std::fprintf(stderr, "%s\n", text);
    }
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qwen3_asr_bench MODEL.gguf AUDIO.wav THREADS\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    setenv("MURMEX_PERF_DEBUG", "1", 1);
    Breakdown breakdown;
    murmex_log_set(on_log, &breakdown);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.size() < 16000) {
        std::fprintf(stderr, "qwen3_asr_bench: need at least one second of audio in %s\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "qwen3_asr_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "qwen3_asr_bench: no session\n");
        return 1;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    murmex_run(session, audio.data(), 16000, &rp);
    const auto start = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const int generated = breakdown.steps + 1;
    std::printf(
        "{\"side\": \"murmex\", \"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, "
        "\"mel_ms\": %.1f, \"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"decode_ms\": %.1f, "
        "\"generated\": %d, \"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
        threads, audio_s, static_cast<int>(status), wall_s / audio_s, static_cast<double>(timings.mel_ms),
        static_cast<double>(timings.encode_ms), static_cast<double>(timings.encode_ms) + breakdown.prefill_ms,
        static_cast<double>(timings.decode_ms), generated,
        breakdown.steps > 0 ? breakdown.step_loop_ms / breakdown.steps : 0.0, usage.ru_maxrss / 1024.0);
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED ? 0 : 1;
}
