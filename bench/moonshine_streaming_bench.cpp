// The speech library's streaming Moonshine on raw f32 audio (16 kHz mono), one run per call.
//   moonshine_streaming_bench run MODEL.gguf AUDIO.f32 SECONDS THREADS
//     the single run over the first SECONDS of the audio: run seconds, real-time factor, tokens, peak memory
//   moonshine_streaming_bench stream MODEL.gguf AUDIO.f32 THREADS
//     20 ms feeds without decode passes over the first 10 s (median, 95th percentile, largest), and the
//     cost of one decode pass over every final frame at 10, 30 and 60 s
// Prints one JSON line. Set MURMEX_NO_REPETITION_GUARD so a random model decodes to its budget.

#include "arch/moonshine_streaming/stream.h"
#include "murmex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> read_f32(const char * path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<size_t>(in.tellg());
    std::vector<float> out(size / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return out;
}

// The high-water mark of this process image (ru_maxrss would carry the parent's across exec).
double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0.0;
}

struct Loaded {
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    ~Loaded() {
        murmex_session_free(session);
        murmex_model_free(model);
    }
};

bool open(const char * path, int threads, Loaded & out) {
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    if (murmex_model_load_file(path, &load, &out.model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "moonshine_streaming_bench: cannot load %s\n", path);
        return false;
    }
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = threads;
    return murmex_session_init(out.model, &params, &out.session) == MURMEX_STATUS_OK;
}

int bench_run(const Loaded & m, const std::vector<float> & audio, double seconds) {
    const int n = static_cast<int>(std::min<double>(audio.size(), seconds * 16000.0));
    const auto start = Clock::now();
    const murmex_status status = murmex_run(m.session, audio.data(), n, nullptr);
    const double took = seconds_since(start);
    if (status != MURMEX_STATUS_OK && status != MURMEX_STATUS_OUTPUT_TRUNCATED) {
        std::fprintf(stderr, "moonshine_streaming_bench: run failed with status %d\n", status);
        return 1;
    }
    std::printf("{\"audio_s\": %.1f, \"run_s\": %.3f, \"rtf\": %.4f, \"tokens\": %d, \"peak_mib\": %.0f}\n",
                n / 16000.0, took, took / (n / 16000.0), murmex_n_tokens(m.session), peak_mib());
    return 0;
}

bool begin_without_passes(const Loaded & m) {
    murmex_moonshine_streaming_stream_ext ext;
    murmex_moonshine_streaming_stream_ext_init(&ext);
    ext.min_decode_interval_ms = 1 << 30;
    murmex_stream_params params;
    murmex_stream_params_init(&params);
    params.ext = &ext;
    return murmex_stream_begin(m.session, nullptr, &params) == MURMEX_STATUS_OK;
}

// A stream without decode passes of its own: 20 ms feeds over the first 10 s, then one decode pass over
// every final frame at 10, 30 and 60 s (1 s feeds between the marks).
int bench_stream(const Loaded & m, const std::vector<float> & audio) {
    namespace ms = murmex::moonshine_streaming;
    if (!begin_without_passes(m)) {
        return 1;
    }
    auto & session = *static_cast<ms::MoonshineStreamingSession *>(m.session);
    const auto & model = *static_cast<const ms::MoonshineStreamingModel *>(session.model);
    std::vector<double> feeds;
    size_t at = 0;
    std::printf("{");
    for (const double mark : {10.0, 30.0, 60.0}) {
        const size_t end = std::min(audio.size(), static_cast<size_t>(mark * 16000.0));
        for (; at < end;) {
            const size_t piece = mark == 10.0 ? 320 : std::min<size_t>(16000, end - at);
            const auto start = Clock::now();
            if (murmex_stream_feed(m.session, audio.data() + at, static_cast<int>(piece), nullptr) !=
                MURMEX_STATUS_OK) {
                std::fprintf(stderr, "moonshine_streaming_bench: feed failed at %zu\n", at);
                return 1;
            }
            if (mark == 10.0) {
                feeds.push_back(seconds_since(start) * 1000.0);
            }
            at += piece;
        }
        const auto start = Clock::now();
        if (ms::cross_kv_commit(session, model, false, true) != MURMEX_STATUS_OK) {
            return 1;
        }
        std::printf("\"pass_%.0fs_ms\": %.1f, \"tokens_%.0fs\": %d, ", mark, seconds_since(start) * 1000.0,
                    mark, static_cast<int>(session.tokens.size()));
    }
    std::sort(feeds.begin(), feeds.end());
    std::printf(
        "\"feed_median_ms\": %.2f, \"feed_p95_ms\": %.2f, \"feed_max_ms\": %.2f, \"peak_mib\": %.0f}\n",
        feeds[feeds.size() / 2], feeds[feeds.size() * 95 / 100], feeds.back(), peak_mib());
    murmex_stream_reset(m.session);
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "run" && argc == 6) && !(mode == "stream" && argc == 5)) {
        std::fprintf(stderr, "usage: moonshine_streaming_bench run MODEL.gguf AUDIO.f32 SECONDS THREADS\n"
                             "       moonshine_streaming_bench stream MODEL.gguf AUDIO.f32 THREADS\n");
        return 2;
    }
    murmex_log_set(nullptr, nullptr);
    const std::vector<float> audio = read_f32(argv[3]);
    Loaded m;
    if (audio.empty() || !open(argv[2], std::atoi(argv[argc - 1]), m)) {
        return 2;
    }
    return mode == "run" ? bench_run(m, audio, std::atof(argv[4])) : bench_stream(m, audio);
}
