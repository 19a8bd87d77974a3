/*
 * Computes the log-mel matrix of one utterance. compute checks the request, pads the signal and
 * splits the frames among workers along one of two paths: power-of-two sizes use a
 * double-precision vDSP FFT, followed by one matrix product and a logarithm pass, and other sizes
 * have the workers fill the mel matrix directly. Both paths then meet in one normalisation step
 * chosen by name. The caller's outputs are written only at the end, after all work that can fail.
 */
#include "frontend/mel_frontend.h"
#include "accelerate/accelerate.h"
#include "core/threads.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <thread>

namespace murmex {
namespace {

// These values travel to the frame workers in MelFrameContext::log_kind and must agree with the
// numbering given there.
constexpr int32_t log_natural = 0;
constexpr int32_t log_ten = 1;
constexpr int32_t log_decibel = 2;

int32_t log_kind_for(const std::string & normalize) {
    if (normalize == "sentence_mean")
        return log_decibel;
    // These two modes later apply constants (8 and 4) that are in log10 units, so they depend on
    // this choice.
    if (normalize == "per_utterance" || normalize == "global")
        return log_ten;
    return log_natural;
}

// Runs worker(i) for i = 0..T-1: T-1 threads and the caller. Failures are rethrown after every started
// thread is joined: a failed start first, else the first worker failure by index.
template <class Worker> void run_workers(int32_t threads, Worker worker) {
    // With one thread the work stays on the caller and an exception passes straight through.
    if (threads <= 1) {
        worker(0);
        return;
    }
    // One slot per worker, so failures are recorded without a lock.
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> started;
    started.reserve(threads - 1);
    std::exception_ptr start_failure;
    for (int32_t i = 1; i < threads; ++i) {
        try {
            // failures and worker are captured by reference, which holds because each started
            // thread is joined before this function ends; i is copied because the loop goes on
            // changing it.
            started.emplace_back([&failures, &worker, i] {
                try {
                    worker(i);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    // After a failed start the result is lost anyway, so the caller does not run its own share.
    if (!start_failure) {
        try {
            worker(0);
        } catch (...) {
            failures[0] = std::current_exception();
        }
    }
    // Joining has to come before any rethrow: destroying a std::thread that is still joinable ends
    // the program.
    for (std::thread & t : started) {
        t.join();
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (const std::exception_ptr & failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

template <class T> std::vector<T> padded_signal(const float * x, uint64_t n, const FrontendConfig & c) {
    const uint64_t p = static_cast<uint64_t>(c.n_fft / 2);
    std::vector<T> y(n);
    if (c.pre_emphasis == 0.0f) {
        std::copy(x, x + n, y.begin());
    } else {
        // Needs at least one sample, which the frame-count checks in compute ensure. The first
        // sample is kept as it is.
        y[0] = x[0];
        for (uint64_t i = 1; i < n; ++i) {
            if constexpr (std::is_same_v<T, double>) {
                y[i] = static_cast<double>(x[i]) -
                       static_cast<double>(c.pre_emphasis) * static_cast<double>(x[i - 1]);
            } else {
                // The fused form rounds once, so the float signal is not simply the double one
                // narrowed.
                y[i] = std::fma(-c.pre_emphasis, x[i - 1], x[i]);
            }
        }
    }
    std::vector<T> padded;
    if (c.pad_mode == "none") {
        padded = std::move(y);
        // A frame starting as late as n - win_length can still read n_fft values: with 512 and
        // 400, 112 zeros follow the signal.
        padded.resize(n + static_cast<uint64_t>(c.n_fft - c.win_length), T{0});
        return padded;
    }
    padded.assign(n + 2 * p, T{0});
    std::copy(y.begin(), y.end(), padded.begin() + static_cast<std::ptrdiff_t>(p));
    if (c.pad_mode != "constant") {
        // Mirrors around the edge samples without repeating them: a b c d with p = 2 becomes c b a
        // b c d c b. This reads y[p] and y[n - 1 - p], so n must be at least p + 1, which compute
        // checks beforehand.
        for (uint64_t j = 0; j < p; ++j) {
            padded[j] = y[p - j];
            padded[p + n + j] = y[n - 2 - j];
        }
    }
    return padded;
}

} // namespace

murmex_status MelFrontend::compute(const float * samples, uint64_t n_samples, std::vector<float> & out,
                                   int32_t * out_num_mels, int32_t * out_num_frames, int32_t n_threads,
                                   int32_t keep_frames) const {
    const FrontendConfig & c = config;
    if (!usable || samples == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const uint64_t hop = static_cast<uint64_t>(c.hop_length);
    const bool no_padding = c.pad_mode == "none";
    uint64_t frames = 0;
    if (no_padding) {
        const uint64_t win = static_cast<uint64_t>(c.win_length);
        // Only whole windows count: 16000 samples with window 400 and hop 160 give 98 frames. The
        // comparison comes first because the subtraction is unsigned.
        frames = n_samples >= win ? (n_samples - win) / hop + 1 : 0;
        if (frames < 1)
            return MURMEX_STATUS_INVALID_ARGUMENT;
    } else {
        // 16000 samples at hop 160 give 100 frames when rounding up, else 101.
        frames = c.ceil_frame_count ? (n_samples + hop - 1) / hop : n_samples / hop + 1;
        if (frames < 2)
            return MURMEX_STATUS_INVALID_ARGUMENT;
        if (c.pad_mode != "constant" && n_samples < static_cast<uint64_t>(c.n_fft / 2 + 1)) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
    }
    // The output's column count and the gemm's dimensions are 32-bit.
    if (frames > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / std::max(c.num_mels, n_bins))) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const auto F = static_cast<int32_t>(frames);
    const bool keeps_leading = c.normalize == "per_utterance" || c.normalize == "global";
    // Without a request the last frame is dropped, so 101 computed frames leave 100. A requested
    // count has to lie within 1..F.
    const int32_t kept = keeps_leading ? (keep_frames > 0 ? keep_frames : F - 1) : F;
    if (keeps_leading && (kept < 1 || kept > F)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // True for each name not handled explicitly, and must match the final else of the
    // normalisation chain below.
    const bool per_feature = !keeps_leading && c.normalize != "sentence_mean" && c.normalize != "none";
    // With constant padding the last frame is left out of the mean and deviation, and is set to
    // zero at the end.
    const int32_t stats_frames = per_feature && c.pad_mode == "constant" ? F - 1 : F;
    // A one-frame variance has no divisor.
    if (per_feature && stats_frames < 2) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }

    // No more workers than frames, and at least one.
    const int32_t threads = std::clamp(backend_thread_count(n_threads, hardware_threads()), 1, F);
    const int32_t log_kind = log_kind_for(c.normalize);
    const int32_t R = c.num_mels;
    std::vector<float> mel(static_cast<size_t>(R) * F);

    MelFrameContext ctx;
    ctx.frontend = this;
    ctx.num_frames = F;
    ctx.num_threads = threads;
    ctx.log_kind = log_kind;
    if (is_power_of_two(c.n_fft)) {
        const std::vector<double> signal = padded_signal<double>(samples, n_samples, c);
        // For a power of two the trailing zero count is the exponent: 512 gives 9.
        const auto log2n = static_cast<std::size_t>(std::countr_zero(static_cast<uint32_t>(c.n_fft)));
        const std::unique_ptr<accelerate::FftSetupD, decltype(&accelerate::vDSP_destroy_fftsetupD)> setup(
            accelerate::vDSP_create_fftsetupD(log2n, accelerate::FftRadix::radix2),
            &accelerate::vDSP_destroy_fftsetupD);
        if (!setup) {
            throw std::bad_alloc();
        }
        std::vector<float> spectrogram(static_cast<size_t>(F) * n_bins);
        ctx.signal_f64 = signal.data();
        ctx.fft_setup = setup.get();
        ctx.output = spectrogram.data();
        run_workers(threads, [&ctx](int32_t i) { compute_frames_vdsp(ctx, i); });
        // Filterbank (R x n_bins) times the transposed spectrogram (n_bins x F) gives mel as R x
        // F. It relies on run_workers having joined its threads, so that each row is complete.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, R, F, n_bins, 1.0f, filterbank.data(), n_bins,
                    spectrogram.data(), n_bins, 0.0f, mel.data(), F);
        const double amin =
            c.log_clamp_min > 0.0f ? static_cast<double>(c.log_clamp_min) : static_cast<double>(1e-10f);
        for (float & v : mel) {
            const double e = v;
            if (log_kind == log_decibel) {
                v = static_cast<float>(10.0 * std::log10(std::max(e, amin)));
            } else if (log_kind == log_ten) {
                // The log10 floor is fixed at 1e-10 here; log_clamp_min has no effect on this
                // kind.
                v = static_cast<float>(std::log10(std::max(e, 1e-10)));
            } else if (c.log_clamp_min > 0.0f) {
                v = std::log(std::max(v, c.log_clamp_min));
            } else {
                // Without a clamp a small offset keeps the logarithm finite: a silent band gives
                // ln(2^-24), about -16.64.
                v = std::log(v + 0x1p-24f);
            }
        }
    } else {
        const std::vector<float> signal = padded_signal<float>(samples, n_samples, c);
        std::vector<float> window(window_coeffs.begin(), window_coeffs.end());
        ctx.signal_f32 = signal.data();
        ctx.window_f32 = window.data();
        // The workers write into mel itself, and no matrix product or logarithm pass follows on
        // this path. Signal and window are local to this branch, so the pointers in ctx are good
        // only until it ends.
        ctx.output = mel.data();
        run_workers(threads, [&ctx](int32_t i) { compute_frames_dft(ctx, i); });
    }

    // Assumes rows of F columns, so it must not be used once mel has been replaced by the trimmed
    // matrix.
    const auto at = [&](int32_t m, int32_t t) -> float & { return mel[static_cast<size_t>(m) * F + t]; };
    int32_t columns = F;
    if (c.normalize == "sentence_mean") {
        if (c.top_db > 0.0f) {
            // The floor follows the loudest value of the utterance: a maximum of -10 dB with
            // top_db 80 lifts everything below -90 dB. It has to precede the mean, which would
            // otherwise include the lower values.
            const float floor = *std::max_element(mel.begin(), mel.end()) - c.top_db;
            for (float & v : mel)
                v = std::max(v, floor);
        }
        for (int32_t m = 0; m < R; ++m) {
            double sum = 0.0;
            for (int32_t t = 0; t < F; ++t)
                sum += at(m, t);
            const double mean = sum / F;
            for (int32_t t = 0; t < F; ++t)
                at(m, t) = static_cast<float>(at(m, t) - mean);
        }
    } else if (c.normalize == "none") {
        if (!no_padding) {
            // Columns from n_samples / hop on are blanked: 16000 samples at hop 160 clear column
            // 100 of 101.
            const uint64_t full = n_samples / hop;
            for (int32_t m = 0; m < R; ++m) {
                for (uint64_t t = full; t < static_cast<uint64_t>(F); ++t)
                    at(m, static_cast<int32_t>(t)) = 0.0f;
            }
        }
    } else if (keeps_leading) {
        double top = c.global_log_mel_max;
        if (c.normalize == "per_utterance") {
            // The maximum covers the kept frames only, so a dropped frame cannot raise the floor.
            top = -std::numeric_limits<double>::infinity();
            for (int32_t m = 0; m < R; ++m) {
                for (int32_t t = 0; t < kept; ++t)
                    top = std::max(top, static_cast<double>(at(m, t)));
            }
        }
        // Fewer columns change the row stride, so the values are repacked rather than cut off.
        std::vector<float> trimmed(static_cast<size_t>(R) * kept);
        for (int32_t m = 0; m < R; ++m) {
            for (int32_t t = 0; t < kept; ++t) {
                // Limits the range to 8 below the top, then shifts and scales. With top = 1.5 the
                // floor -6.5 maps to -0.625 and the top to 1.375.
                trimmed[static_cast<size_t>(m) * kept + t] =
                    static_cast<float>((std::max(static_cast<double>(at(m, t)), top - 8.0) + 4.0) / 4.0);
            }
        }
        mel = std::move(trimmed);
        columns = kept;
    } else {
        const int32_t V = stats_frames;
        const double epsilon = static_cast<double>(1e-5f);
        for (int32_t m = 0; m < R; ++m) {
            double sum = 0.0;
            for (int32_t t = 0; t < V; ++t)
                sum += at(m, t);
            const double mean = sum / V;
            double squares = 0.0;
            for (int32_t t = 0; t < V; ++t) {
                const double d = at(m, t) - mean;
                squares += d * d;
            }
            // Uses the sample deviation, with V - 1 at least 1 thanks to the earlier check. The
            // epsilon keeps the scale finite for a band that never changes.
            const double scale = 1.0 / (std::sqrt(squares / (V - 1)) + epsilon);
            for (int32_t t = 0; t < V; ++t)
                at(m, t) = static_cast<float>((at(m, t) - mean) * scale);
            if (V < F)
                at(m, V) = 0.0f;
        }
    }

    // Nothing after this point can throw, so an exception leaves the caller's vector and counts as
    // they were.
    out = std::move(mel);
    if (out_num_mels != nullptr)
        *out_num_mels = R;
    if (out_num_frames != nullptr)
        *out_num_frames = columns;
    return MURMEX_STATUS_OK;
}

} // namespace murmex
