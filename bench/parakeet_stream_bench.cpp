// Parakeet streams fed in 160 ms pieces, as a dictation would feed them.
//
//   parakeet_stream_bench <model.gguf> <audio.wav> <threads> <right>
//
// A cache-aware model streams with att_context_right = <right> (-1: the model's default); a buffered
// model with its default (L, C, R) and <right> ignored. Prints one line: the first chunk's time (the feed
// that ran it), the median time of a later chunk, the real-time factor of all feeds and the finalize, the
// tokens and the process's peak resident memory. Run each configuration in its own process.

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

// Uses the steady clock, so a change of the system time cannot distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// Feeds the file as fast as the stream accepts it, without waiting between pieces, so the times
// are processing cost and not dictation delay.
int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <model.gguf> <audio.wav> <threads> <right>\n", argv[0]);
        return 2;
    }
    murmex_log_set(
        [](int level, const char * text, void *) {
            if (level <= MURMEX_LOG_WARN) {
                std::fprintf(stderr, "%s\n", text);
            }
        },
        nullptr);
    const std::vector<float> audio = read_wav(argv[2]);
    const int threads = std::atoi(argv[3]);
    murmex_model * model = nullptr;
    // The audio is tested first, so an empty file ends the run without loading the model. One
    // message serves both cases.
    if (audio.empty() || murmex_model_load_file(argv[1], nullptr, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "no audio or load failed\n");
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    murmex_session_init(model, &sp, &session);
    murmex_parakeet_stream_ext cache_aware;
    murmex_parakeet_stream_ext_init(&cache_aware);
    cache_aware.att_context_right = std::atoi(argv[4]);
    murmex_parakeet_buffered_stream_ext buffered;
    murmex_parakeet_buffered_stream_ext_init(&buffered);
    // The model is asked which kind of stream it takes, and that answer picks the extension below.
    // Both extension structs are locals of main, so the pointer stays valid for the whole stream.
    const bool is_buffered = murmex_model_accepts_ext_kind(model, MURMEX_EXT_STREAM, MURMEX_EXT_KIND_PKBS) != 0;
    murmex_stream_params stream;
    murmex_stream_params_init(&stream);
    stream.ext = is_buffered ? static_cast<const void *>(&buffered) : static_cast<const void *>(&cache_aware);
    if (murmex_stream_begin(session, nullptr, &stream) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "stream_begin failed\n");
        return 1;
    }
    const int piece = 2560; // 160 ms
    std::vector<double> chunk_times;
    double first_chunk = -1.0;
    // Highest committed audio position seen so far, in milliseconds. A feed that moves it has run
    // a chunk, and one that leaves it alone has not.
    int64_t committed = 0;
    murmex_stream_update update;
    murmex_stream_update_init(&update);
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < audio.size(); at += piece) {
        // The last piece may be short: 6000 samples are fed as 2560, 2560 and 880.
        const int n = static_cast<int>(std::min<size_t>(piece, audio.size() - at));
        const auto t = std::chrono::steady_clock::now();
        if (murmex_stream_feed(session, audio.data() + at, n, &update) != MURMEX_STATUS_OK) {
            std::fprintf(stderr, "feed failed\n");
            return 1;
        }
        const double took = seconds_since(t);
        // Times are kept just for feeds that advanced the position. If successive feeds report 0,
        // 0, 560, 560 and 1120 ms, the third gives first_chunk and the fifth the first entry of
        // chunk_times. A feed that commits several chunks at once counts as one entry.
        if (update.audio_committed_ms > committed) {
            (first_chunk < 0.0 ? first_chunk : chunk_times.emplace_back()) = took;
            committed = update.audio_committed_ms;
        }
    }
    const murmex_status status = murmex_stream_finalize(session, &update);
    // Includes the finalize, which takes no part in the chunk times, so the real-time factor
    // covers work that the chunk figures do not.
    const double wall = seconds_since(start);
    // Sorted so that the middle entry is the median. With an even count the upper of the two
    // middle entries is taken: four times give index 2.
    std::sort(chunk_times.begin(), chunk_times.end());
    const double steady = chunk_times.empty() ? 0.0 : chunk_times[chunk_times.size() / 2];
    // Setting this variable, to whatever value, lists the later chunks' times in milliseconds, in
    // ascending order rather than feed order. They go to stderr, so stdout keeps its single line.
    if (std::getenv("PARAKEET_BENCH_TIMES") != nullptr) {
        for (const double t : chunk_times) {
            std::fprintf(stderr, "%.1f ", t * 1000.0);
        }
        std::fprintf(stderr, "\n");
    }
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    // One is added to the chunk count because the first chunk's time is held apart from
    // chunk_times.
    std::printf("ggml %s threads=%d right=%s audio=%.1fs status=%d first_chunk=%.1fms steady_chunk=%.1fms "
                "chunks=%zu rtf=%.4f mel=%.0fms encode=%.0fms decode=%.0fms tokens=%d peak_rss=%.0fMiB\n",
                is_buffered ? "buffered" : "cache-aware", threads, is_buffered ? "LCR" : argv[4], audio_s,
                static_cast<int>(status), first_chunk * 1000.0, steady * 1000.0, chunk_times.size() + 1,
                wall / audio_s, static_cast<double>(timings.mel_ms), static_cast<double>(timings.encode_ms),
                static_cast<double>(timings.decode_ms), murmex_n_tokens(session), usage.ru_maxrss / 1024.0);
    // The session goes first, as it was created from the model.
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK ? 0 : 1;
}
