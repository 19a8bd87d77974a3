// A multi-speaker Parakeet run beside a plain offline run of the same model and audio.
//
//   parakeet_multitalker_bench <model.gguf> <audio.wav> <threads> <offline|passes|stream>
//
// The model embeds a diarizer and has speaker kernels. "offline" runs murmex_run without diarization;
// "passes" with diarize on and MURMEX_MULTITALKER_OFFLINE set (one offline pass per active speaker);
// "stream" with diarize on and a cache-aware stream per active speaker. Prints one line: wall time,
// real-time factor, the run's own timings, active speakers (distinct ids on the speaker segments), segments
// and the process's peak resident memory. Run each mode in its own process.

#include "murmex.h"
#include "wav_input.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <model.gguf> <audio.wav> <threads> <offline|passes|stream>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[4];
    if (mode != "offline" && mode != "passes" && mode != "stream") {
        std::fprintf(stderr, "unknown mode %s\n", argv[4]);
        return 2;
    }
    if (mode == "passes") {
        setenv("MURMEX_MULTITALKER_OFFLINE", "1", 1);
    } else {
        unsetenv("MURMEX_MULTITALKER_OFFLINE");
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
    if (audio.empty() || murmex_model_load_file(argv[1], nullptr, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "no audio or load failed\n");
        return 1;
    }
    if (murmex_model_supports(model, 6) == 0) {
        std::fprintf(stderr, "the model embeds no diarizer\n");
        return 1;
    }
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &sp, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "session failed\n");
        return 1;
    }
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    rp.diarize = mode == "offline" ? MURMEX_TRISTATE_OFF : MURMEX_TRISTATE_ON;
    const auto start = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    murmex_timings timings;
    murmex_timings_init(&timings);
    murmex_get_timings(session, &timings);
    std::set<int32_t> speakers;
    for (int i = 0; i < murmex_n_speaker_segments(session); ++i) {
        murmex_speaker_segment s;
        murmex_speaker_segment_init(&s);
        if (murmex_get_speaker_segment(session, i, &s) == MURMEX_STATUS_OK) {
            speakers.insert(s.speaker_id);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    std::printf("ggml %s threads=%d audio=%.1fs status=%d wall=%.2fs rtf=%.4f mel=%.0fms encode=%.0fms "
                "decode=%.0fms speakers=%zu segments=%d peak_rss=%.0fMiB\n",
                mode.c_str(), threads, audio_s, static_cast<int>(status), wall, wall / audio_s,
                static_cast<double>(timings.mel_ms), static_cast<double>(timings.encode_ms),
                static_cast<double>(timings.decode_ms), speakers.size(), murmex_n_segments(session),
                usage.ru_maxrss / 1024.0);
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK ? 0 : 1;
}
