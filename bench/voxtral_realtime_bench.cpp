// One Voxtral realtime run on a WAV file, timed by phase, or one stream of it in 100 ms feeds.
//
//   voxtral_realtime_bench MODEL.gguf AUDIO.wav THREADS K        offline run with K drafts (0: by step)
//   voxtral_realtime_bench MODEL.gguf AUDIO.wav THREADS stream   100 ms feeds, then finalize
//
// One measured run, no warm-up. Prints one JSON line: for the run the real-time factor, the feature,
// encoder and prefill times, the generated tokens and the time per token; for the stream the
// milliseconds per second of audio and the slowest feed; both with the process's peak resident memory.
// Run each configuration in its own process so the peak belongs to it.

#include "arch/voxtral_realtime/model.h"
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

namespace vr = murmex::voxtral_realtime;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void on_log(int level, const char * text, void *) {
    if (level == MURMEX_LOG_ERROR || level == MURMEX_LOG_WARN) {
        std::fprintf(stderr, "%s\n", text);
    }
}

int offline(murmex_session * s, const std::vector<float> & audio, int threads, int k) {
    murmex_run_params params;
    murmex_run_params_init(&params);
    params.spec_k_drafts = k;
    const auto start = Clock::now();
    const murmex_status st = murmex_run(s, audio.data(), static_cast<int>(audio.size()), &params);
    const double wall = ms_since(start);
    if (st != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "run failed: %s\n", murmex_status_string(st));
        return 1;
    }
    const auto & vs = *static_cast<const vr::Session *>(s);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const double decode_ms = vs.decode_us / 1e3;
    const double prefill_ms = vs.prefill_us / 1e3;
    const size_t tokens = vs.run_tokens.size();
    std::printf("{\"side\": \"murmex\", \"threads\": %d, \"k\": %d, \"audio_s\": %.2f, \"rtf\": %.4f, "
                "\"mel_ms\": %.1f, \"encode_ms\": %.1f, \"prefill_ms\": %.1f, \"decode_ms\": %.1f, "
                "\"generated\": %zu, \"per_token_ms\": %.2f, \"peak_rss_mib\": %ld}\n",
                threads, k, audio_s, wall / 1e3 / audio_s, vs.mel_us / 1e3, vs.encode_us / 1e3, prefill_ms,
                decode_ms, tokens, (decode_ms - prefill_ms) / static_cast<double>(std::max<size_t>(1, tokens - 1)),
                peak_rss_mib());
    return 0;
}

int stream(murmex_session * s, const std::vector<float> & audio, int threads) {
    constexpr size_t piece = 1600;
    const auto start = Clock::now();
    if (murmex_stream_begin(s, nullptr, nullptr) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "stream begin failed\n");
        return 1;
    }
    double slowest = 0.0;
    for (size_t at = 0; at < audio.size(); at += piece) {
        const auto feed_start = Clock::now();
        const int n = static_cast<int>(std::min(piece, audio.size() - at));
        if (murmex_stream_feed(s, audio.data() + at, n, nullptr) != MURMEX_STATUS_OK) {
            std::fprintf(stderr, "stream feed failed\n");
            return 1;
        }
        slowest = std::max(slowest, ms_since(feed_start));
    }
    const auto final_start = Clock::now();
    if (murmex_stream_finalize(s, nullptr) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "stream finalize failed\n");
        return 1;
    }
    const double finalize_ms = ms_since(final_start);
    const double wall = ms_since(start);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    const auto & vs = *static_cast<const vr::Session *>(s);
    std::printf("{\"side\": \"murmex\", \"mode\": \"stream\", \"threads\": %d, \"audio_s\": %.2f, "
                "\"ms_per_audio_s\": %.1f, \"slowest_feed_ms\": %.1f, \"finalize_ms\": %.1f, \"generated\": %zu, "
                "\"peak_rss_mib\": %ld}\n",
                threads, audio_s, wall / audio_s, slowest, finalize_ms, vs.generated.size(), peak_rss_mib());
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MODEL.gguf AUDIO.wav THREADS K|stream\n", argv[0]);
        return 2;
    }
    murmex_log_set(on_log, nullptr);
    const std::vector<float> audio = read_wav(argv[2]);
    const int threads = std::atoi(argv[3]);
    murmex_model * model = nullptr;
    if (audio.empty() || murmex_model_load_file(argv[1], nullptr, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    sp.kv_type = 1;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        murmex_model_free(model);
        return 1;
    }
    const int rc = std::strcmp(argv[4], "stream") == 0 ? stream(session, audio, threads)
                                                       : offline(session, audio, threads, std::atoi(argv[4]));
    murmex_session_free(session);
    murmex_model_free(model);
    return rc;
}
