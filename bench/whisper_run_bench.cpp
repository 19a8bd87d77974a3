// Times whole Whisper transcriptions through murmex_run: greedy decoding without the temperature fallback,
// segment timestamps, the language given. The first run after the load is reported apart (cold), then the
// median of the runs (warm).
//   whisper_run_bench MODEL.gguf AUDIO.wav THREADS LANGUAGE [RUNS]
// Prints one JSON line: audio seconds, load, cold and warm seconds, the warm real-time factor, peak resident
// memory, the text, and of the last run its sampled tokens and the library's front-end, encoder and decoder
// times. A run with segment timestamps returns no token list, so the tokens are counted from the run's
// performance breakdown (MURMEX_PERF_DEBUG): one per prompt pass and one per decoder step.

#include <murmex.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t le(const std::string & b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    }
    return v;
}

// 16-bit PCM mono 16 kHz samples; empty otherwise.
std::vector<float> read_wav(const char * path) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        return {};
    }
    bool pcm16_mono_16k = false;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const size_t size = le(b, pos + 4, 4);
        const size_t body = pos + 8;
        if (b.compare(pos, 4, "fmt ") == 0 && body + 16 <= b.size()) {
            pcm16_mono_16k = le(b, body, 2) == 1 && le(b, body + 2, 2) == 1 && le(b, body + 4, 4) == 16000 &&
                             le(b, body + 14, 2) == 16;
        } else if (b.compare(pos, 4, "data") == 0 && pcm16_mono_16k) {
            const size_t end = std::min(b.size(), body + size);
            std::vector<float> samples((end - body) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<float>(static_cast<int16_t>(le(b, body + 2 * i, 2))) / 32768.0f;
            }
            return samples;
        }
        pos = body + size + (size & 1);
    }
    return {};
}

// Reads "prompts=P  steps=S" from the breakdown's first line, which ends every run; the breakdown goes to
// standard error, where it says which stage a slow run lost its time in.
void on_log(int level, const char * text, void * user) {
    if (std::strstr(text, "[whisper-perf]") != nullptr) {
        std::fprintf(stderr, "%s\n", text);
    }
    const char * prompts = std::strstr(text, "[whisper-perf] chunks=") != nullptr && level == MURMEX_LOG_DEBUG
                               ? std::strstr(text, "prompts=")
                               : nullptr;
    const char * steps = prompts != nullptr ? std::strstr(prompts, "steps=") : nullptr;
    if (steps != nullptr) {
        *static_cast<int *>(user) = std::atoi(prompts + 8) + std::atoi(steps + 6);
    }
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: whisper_run_bench MODEL.gguf AUDIO.wav THREADS LANGUAGE [RUNS]\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    setenv("MURMEX_PERF_DEBUG", "1", 1);
    int tokens = 0;
    murmex_log_set(on_log, &tokens);
    const std::vector<float> audio = read_wav(argv[2]);
    if (audio.empty()) {
        std::fprintf(stderr, "whisper_run_bench: %s is not 16 kHz mono 16-bit PCM\n", argv[2]);
        return 1;
    }
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    const auto load_start = std::chrono::steady_clock::now();
    if (murmex_model_load_file(argv[1], &load, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "whisper_run_bench: cannot load %s\n", argv[1]);
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        murmex_model_free(model);
        return 1;
    }
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.timestamps = 2;
    params.language = argv[4];
    params.ext = &ext;
    std::vector<double> times;
    double cold_s = 0.0;
    int status = 0;
    for (int r = 0; r <= runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &params);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r > 0) {
            times.push_back(s);
        } else {
            cold_s = s;
        }
    }
    std::sort(times.begin(), times.end());
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const double run_s = times[times.size() / 2];
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    nlohmann::json out = {{"audio_s", audio_s},
                          {"load_s", load_s},
                          {"cold_s", cold_s},
                          {"run_s", run_s},
                          {"rtf", run_s / audio_s},
                          {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0},
                          {"status", status},
                          {"text", murmex_full_text(session)},
                          {"tokens", tokens},
                          {"mel_ms", timings.mel_ms},
                          {"encode_ms", timings.encode_ms},
                          {"decode_ms", timings.decode_ms}};
    std::printf("%s\n", out.dump().c_str());
    murmex_session_free(session);
    murmex_model_free(model);
    return status == 0 ? 0 : 1;
}
