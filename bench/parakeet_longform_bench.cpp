// Long-form and batch Parakeet runs, for comparison with bench/parakeet_longform_vs_transformers.py.
//
//   parakeet_longform_bench longform <model.gguf> <audio.wav> <threads> <plan-out.txt>
//   parakeet_longform_bench batch <model.gguf> <threads> <audio.wav>...
//   parakeet_longform_bench singles <model.gguf> <threads> <audio.wav>...
//
// Each mode loads the model, warms up on the first second, then measures one call: the long-form run of
// the whole file, one batch run over the files, or one run per file. It prints one line with the
// real-time factor and the process's peak resident memory; `longform` also writes the plan it cut (one
// "first count" line per piece) so the reference can transcribe the same pieces.

#include "arch/parakeet/offline_run.h"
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

namespace pk = murmex::parakeet;

// Linux reports ru_maxrss in kibibytes, so dividing by 1024 gives MiB. The figure is a high-water
// mark for the whole process and does not fall when memory is freed, so where it is read decides
// what it covers.
double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Owns both handles for one mode's run. The session is freed before the model it was created from.
// Pass it by reference: a copy would free the same handles a second time.
struct Loaded {
    murmex_model * model = nullptr;
    murmex_session * session = nullptr;
    double load_s = 0.0;
    ~Loaded() {
        murmex_session_free(session);
        murmex_model_free(model);
    }
};

// Fills `out` in steps, so a failure partway leaves whatever was already created to the destructor
// of Loaded. Callers must not use the session unless this returns true.
bool load(const std::string & path, int threads, Loaded & out) {
    murmex_log_set(
        [](int level, const char * text, void *) {
            // Lower levels are more severe, so this lets warnings and errors through to stderr and
            // keeps stdout for the result line.
            if (level <= MURMEX_LOG_WARN) {
                std::fprintf(stderr, "%s\n", text);
            }
        },
        nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    if (murmex_model_load_file(path.c_str(), nullptr, &out.model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "load failed: %s\n", path.c_str());
        return false;
    }
    // Stops the clock before the session is created, so load_s covers the model file alone.
    out.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    return murmex_session_init(out.model, &sp, &out.session) == MURMEX_STATUS_OK;
}

// Spends the first-run costs before anything is timed. The status is ignored, since the measured
// run reports its own.
void warm_up(Loaded & l, const std::vector<float> & audio) {
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    // 16000 samples are one second at 16 kHz. A shorter file is passed whole: 12000 samples give
    // min(16000, 12000) = 12000.
    murmex_run(l.session, audio.data(), std::min<int>(16000, static_cast<int>(audio.size())), &rp);
}

// Runs the file once for the measurement, then cuts the plan a second time on the same session to
// time the scan by itself and to get the pieces for the plan file.
int run_longform(const std::string & model, const std::string & wav, int threads,
                 const std::string & plan_out) {
    Loaded l;
    if (!load(model, threads, l)) {
        return 1;
    }
    const std::vector<float> audio = read_wav(wav);
    warm_up(l, audio);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    const auto t0 = std::chrono::steady_clock::now();
    const murmex_status status = murmex_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read before the separate planning call below, so that memory used by that call cannot raise
    // the reported peak.
    const double peak = peak_mib();
    murmex_timings timings;
    murmex_timings_init(&timings);
    // Timings and counts are copied out of the session now, while it still holds the measured run
    // and before planning uses it again.
    murmex_get_timings(l.session, &timings);
    const int segments = murmex_n_segments(l.session);
    const int tokens = murmex_n_tokens(l.session);

    // The public handles are cast to the Parakeet classes to reach the planner. static_cast does
    // not check the type, so the model file must be a Parakeet one.
    auto & session = *static_cast<pk::ParakeetSession *>(l.session);
    const auto & m = *static_cast<const pk::ParakeetModel *>(l.model);
    std::vector<pk::Piece> plan;
    const auto t_plan = std::chrono::steady_clock::now();
    pk::plan_longform(session, m, audio.data(), static_cast<int64_t>(audio.size()), plan, nullptr, nullptr);
    const double plan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_plan).count();
    // Called after working with the session directly through the internal functions; the batch
    // branch of run_many does the same after run_batch.
    session.release_compute();
    std::ofstream out(plan_out);
    // The two numbers of a piece are written as "first second", one piece per line, in plan order.
    for (const pk::Piece & p : plan) {
        out << p.first << ' ' << p.second << '\n';
    }
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    // The real-time factor is wall time over audio length: 60 s of audio in 3 s gives 0.05. `scan`
    // comes from the separate planning call, while `scan+encode` and `decode` are the measured
    // run's own timings.
    std::printf("ggml longform threads=%d audio=%.1fs status=%d load=%.2fs wall=%.3fs rtf=%.4f scan=%.0fms "
                "scan+encode=%.0fms decode=%.0fms pieces=%zu segments=%d tokens=%d peak_rss=%.0fMiB\n",
                threads, audio_s, static_cast<int>(status), l.load_s, wall, wall / audio_s, plan_s * 1000.0,
                static_cast<double>(timings.encode_ms), static_cast<double>(timings.decode_ms), plan.size(),
                segments, tokens, peak);
    return status == MURMEX_STATUS_OK ? 0 : 1;
}

// argc and argv hold just the audio paths here, as main has already stepped past the mode, model
// and thread count. At least one path is required, because the warm-up takes audio.front().
int run_many(const std::string & mode, const std::string & model, int threads, int argc, char ** argv) {
    Loaded l;
    if (!load(model, threads, l)) {
        return 1;
    }
    std::vector<std::vector<float>> audio;
    double audio_s = 0.0;
    for (int i = 0; i < argc; ++i) {
        audio.push_back(read_wav(argv[i]));
        audio_s += static_cast<double>(audio.back().size()) / 16000.0;
    }
    warm_up(l, audio.front());
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    // The run functions take raw pointers, so these point into the buffers held by `audio`, which
    // must stay unchanged until the runs are over.
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto & a : audio) {
        samples.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    int tokens = 0;
    int failed = 0;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "batch") {
        auto & session = *static_cast<pk::ParakeetSession *>(l.session);
        // Emptied first so that the sums below cannot include results from before this call.
        session.batch_results.clear();
        // The comparison yields 0 or 1 for the call as a whole, and the loop adds one per failed
        // utterance. A failed call with two failed utterances therefore prints failed=3.
        failed = pk::run_batch(l.session, samples.data(), counts.data(), static_cast<int>(samples.size()),
                               rp) != MURMEX_STATUS_OK;
        session.release_compute();
        for (const auto & r : session.batch_results) {
            tokens += static_cast<int>(r.tokens.size());
            failed += r.status != MURMEX_STATUS_OK;
            mel_us += r.mel_us;
            encode_us += r.encode_us;
            decode_us += r.decode_us;
        }
    } else {
        for (size_t i = 0; i < samples.size(); ++i) {
            failed += murmex_run(l.session, samples[i], counts[i], &rp) != MURMEX_STATUS_OK;
            tokens += murmex_n_tokens(l.session);
            murmex_timings timings;
            murmex_timings_init(&timings);
            murmex_get_timings(l.session, &timings);
            // Timings arrive as float milliseconds and are summed as whole microseconds, the unit
            // the batch results use: 12.5 ms becomes 12500. The print divides by 1000 again for
            // both modes.
            mel_us += static_cast<int64_t>(timings.mel_ms * 1000.0f);
            encode_us += static_cast<int64_t>(timings.encode_ms * 1000.0f);
            decode_us += static_cast<int64_t>(timings.decode_ms * 1000.0f);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("ggml %s threads=%d utterances=%zu audio=%.1fs failed=%d wall=%.3fs rtf=%.4f mel=%.0fms "
                "encode=%.0fms decode=%.0fms tokens=%d peak_rss=%.0fMiB\n",
                mode.c_str(), threads, audio.size(), audio_s, failed, wall, wall / audio_s,
                static_cast<double>(mel_us) / 1000.0, static_cast<double>(encode_us) / 1000.0,
                static_cast<double>(decode_us) / 1000.0, tokens, peak_mib());
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char ** argv) {
    // Needs exactly four arguments after the program name and mode.
    if (argc == 6 && std::strcmp(argv[1], "longform") == 0) {
        return run_longform(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    }
    if (argc >= 5 && (std::strcmp(argv[1], "batch") == 0 || std::strcmp(argv[1], "singles") == 0)) {
        // Skips the program name, mode, model and thread count. With two files argc is 6, so
        // run_many gets a count of 2.
        return run_many(argv[1], argv[2], std::atoi(argv[3]), argc - 4, argv + 4);
    }
    std::fprintf(stderr,
                 "usage: %s longform <model.gguf> <audio.wav> <threads> <plan-out.txt>\n"
                 "       %s batch|singles <model.gguf> <threads> <audio.wav>...\n",
                 argv[0], argv[0]);
    // Exit code 2 marks wrong usage, while a failed load or run gives 1.
    return 2;
}
