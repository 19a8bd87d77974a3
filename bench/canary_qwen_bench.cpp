// One Canary-Qwen run on a WAV file, timed by phase.
//
//   canary_qwen_bench MODEL.gguf AUDIO.wav THREADS [SECONDS]
//
// Runs one second of audio to warm up, then the first SECONDS of the file (the whole file without it,
// repeated end to end when it is shorter) once, measured, with the decoder profile switched on
// (MURMEX_PERF_DEBUG) for the prefill (the encoder and the prompt pass) and per-token times. Prints one JSON line: real-time factor, phase
// times, generated tokens, per-token time and the process's peak resident memory. Run each configuration
// in its own process so the peak belongs to it; MURMEX_NO_REPETITION_GUARD=1 lets the decode run to its
// budget. With MURMEX_DUMP_DIR set the run also writes its tensors there (the features among them).

#include "murmex.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// 16-bit PCM mono WAV: the samples of its "data" chunk.
std::vector<float> read_wav(const char * path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], sizeof size);
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            const size_t n = (size < bytes.size() - at - 8 ? size : bytes.size() - at - 8) / 2;
            for (size_t i = 0; i < n; ++i) {
                int16_t v = 0;
                std::memcpy(&v, &bytes[at + 8 + 2 * i], sizeof v);
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        at += 8 + size + (size & 1u);
    }
    return out;
}

struct Profile {
    double prefill_ms = 0.0;
    double step_compute_ms = 0.0;
    int steps = 0;
};

double number_after(const char * text, const char * key) {
    const char * at = std::strstr(text, key);
    return at == nullptr ? 0.0 : std::atof(at + std::strlen(key));
}

void on_log(int level, const char * text, void * user) {
    auto * p = static_cast<Profile *>(user);
    if (std::strstr(text, "[profile_decode] prefill_compute=") != nullptr) {
        p->prefill_ms = number_after(text, "prefill_compute=");
    } else if (std::strstr(text, "[profile_decode] T_prompt=") != nullptr) {
        p->steps = static_cast<int>(number_after(text, "steps="));
    } else if (std::strstr(text, "[profile_decode] step totals:") != nullptr) {
        p->step_compute_ms = number_after(text, " compute=");
    } else if (level == MURMEX_LOG_ERROR) {
        std::fprintf(stderr, "%s\n", text);
    }
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: canary_qwen_bench MODEL.gguf AUDIO.wav THREADS [SECONDS]\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    std::vector<float> audio = read_wav(argv[2]);
    if (audio.size() < 16000) {
        std::fprintf(stderr, "canary_qwen_bench: need at least one second of audio in %s\n", argv[2]);
        return 1;
    }
    if (argc > 4) {
        const auto want = static_cast<size_t>(std::atof(argv[4]) * 16000.0);
        const std::vector<float> once = audio;
        while (audio.size() < want) {
            audio.insert(audio.end(), once.begin(), once.end());
        }
        audio.resize(want);
    }
    setenv("MURMEX_PERF_DEBUG", "1", 1);
    Profile profile;
    murmex_log_set(on_log, &profile);
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "canary_qwen_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "canary_qwen_bench: no session\n");
        return 1;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    if (std::getenv("MURMEX_DUMP_DIR") == nullptr) {
        murmex_run(session, audio.data(), 16000, &rp);
    }
    profile = Profile{};
    const auto start = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    std::printf("{\"side\": \"murmex\", \"threads\": %d, \"audio_s\": %.2f, \"status\": %d, \"rtf\": %.4f, "
                "\"mel_ms\": %.1f, \"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"generated\": %d, "
                "\"per_token_ms\": %.2f, \"peak_rss_mib\": %.0f}\n",
                threads, audio_s, static_cast<int>(status), wall_s / audio_s, static_cast<double>(timings.mel_ms),
                static_cast<double>(timings.encode_ms), static_cast<double>(timings.encode_ms) + profile.prefill_ms,
                profile.steps + 1,
                profile.steps > 0 ? profile.step_compute_ms / profile.steps : 0.0, usage.ru_maxrss / 1024.0);
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED ||
                   status == MURMEX_STATUS_OUTPUT_REPETITION
               ? 0
               : 1;
}
