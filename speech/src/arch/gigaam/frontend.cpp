// The GigaAM log-mel front end and its transform of any length.
#include "arch/gigaam/frontend.h"

#include "core/threads.h"

#include "accelerate/accelerate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <thread>

namespace murmex::gigaam {
namespace {

// Turns samples into a log-mel matrix in three steps: a windowed power spectrum per frame, one
// matrix product with the filterbank, then a clamped logarithm. build_frontend must run first,
// since the transform reads its window and table of roots; after that the Frontend is only read,
// so threads share it without locks. Frames are dealt out to the workers in turn, and each worker
// owns its scratch buffers and writes only its own rows.
constexpr int32_t default_threads = 8;
constexpr float clamp_min = 1e-9f;
constexpr float clamp_max = 1e9f;

size_t rows_times(int64_t rows, int64_t cols) {
    // Both factors are widened before the product, so it cannot overflow 32 bits; neither may be
    // negative.
    return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

} // namespace

void build_frontend(const HParams & hp, const Weights & w, Frontend & fe) {
    // Real input has a mirrored spectrum, so half the bins plus one suffice: n_fft 320 gives 161.
    fe.n_bins = hp.n_fft / 2 + 1;
    fe.n_mels = hp.num_mels;
    fe.n_fft = hp.n_fft;
    fe.win_length = hp.win_length;
    fe.hop_length = hp.hop_length;
    fe.window.assign(static_cast<size_t>(hp.win_length), 0.0f);
    fe.filterbank.assign(rows_times(fe.n_mels, fe.n_bins), 0.0f);
    // An absent tensor leaves its copy at zero. A present one must hold at least as many F32
    // values as the settings imply.
    if (w.window != nullptr) {
        ggml_backend_tensor_get(w.window, fe.window.data(), 0, fe.window.size() * sizeof(float));
    }
    if (w.mel_filterbank != nullptr) {
        ggml_backend_tensor_get(w.mel_filterbank, fe.filterbank.data(), 0, fe.filterbank.size() * sizeof(float));
    }
    const size_t n = static_cast<size_t>(fe.n_fft);
    fe.roots_re.resize(n);
    fe.roots_im.resize(n);
    for (size_t r = 0; r < n; ++r) {
        const double theta = -2.0 * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
        fe.roots_re[r] = std::cos(theta);
        fe.roots_im[r] = std::sin(theta);
    }
}

// Halves while the length is even and sums directly once it is odd: 320 takes six halvings down to
// 5. Each level uses n entries of either scratch and hands on the rest, so n + n/2 + ... stays
// below 2n. Input and output must not overlap the scratch.
void fft(const Frontend & fe, const float * x, int32_t n, std::complex<float> * out, float * real_scratch,
         std::complex<float> * complex_scratch) {
    if (n == 1) {
        out[0] = {x[0], 0.0f};
        return;
    }
    // Root r of unity of length n is root r * step of n_fft.
    const size_t step = static_cast<size_t>(fe.n_fft / n);
    if (n % 2 != 0) {
        for (int64_t k = 0; k < n; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (int64_t j = 0; j < n; ++j) {
                // The exponent is reduced modulo n before scaling, which keeps the index inside
                // the table. For n 5 of n_fft 320 the step is 64, so k 3 and j 4 give 12 % 5 = 2
                // and root 128.
                const size_t r = static_cast<size_t>((k * j) % n) * step;
                re += double{x[j]} * fe.roots_re[r];
                im += double{x[j]} * fe.roots_im[r];
            }
            out[k] = {static_cast<float>(re), static_cast<float>(im)};
        }
        return;
    }
    const int32_t half = n / 2;
    float * even = real_scratch;
    float * odd = real_scratch + half;
    for (int32_t j = 0; j < half; ++j) {
        even[j] = x[2 * j];
        odd[j] = x[2 * j + 1];
    }
    std::complex<float> * e = complex_scratch;
    std::complex<float> * o = complex_scratch + half;
    fft(fe, even, half, e, real_scratch + n, complex_scratch + n);
    // The second half may reuse the same deeper scratch, because the first half's result already
    // rests in e, below the offset n.
    fft(fe, odd, half, o, real_scratch + n, complex_scratch + n);
    for (int32_t k = 0; k < half; ++k) {
        const size_t r = static_cast<size_t>(k) * step;
        const std::complex<float> w{static_cast<float>(fe.roots_re[r]), static_cast<float>(fe.roots_im[r])};
        const std::complex<float> wo = w * o[k];
        out[k] = e[k] + wo;
        // Root k + half is the negative of root k, so one product serves both outputs.
        out[k + half] = e[k] - wo;
    }
}

void power_spectrum_worker(const Frontend & fe, const float * samples, int32_t n_frames, int32_t worker,
                           int32_t workers, float * power) {
    const size_t n = static_cast<size_t>(fe.n_fft);
    // One n for the frame and two for the real scratch of the transform. win_length must not
    // exceed n_fft, or windowed samples would run into the scratch.
    std::vector<float> frame(3 * n);
    std::vector<std::complex<float>> spectrum(n);
    std::vector<std::complex<float>> scratch(2 * n);
    // With 4 workers, worker 1 takes frames 1, 5, 9 and so on; the rows never overlap, so no
    // locking is needed.
    for (int64_t f = worker; f < n_frames; f += workers) {
        std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        const float * in = samples + static_cast<size_t>(f) * static_cast<size_t>(fe.hop_length);
        for (int32_t j = 0; j < fe.win_length; ++j) {
            frame[static_cast<size_t>(j)] = in[j] * fe.window[static_cast<size_t>(j)];
        }
        // The transform's real scratch follows the frame in the same buffer.
        fft(fe, frame.data(), fe.n_fft, spectrum.data(), frame.data() + n, scratch.data());
        float * row = power + rows_times(f, fe.n_bins);
        for (int32_t i = 0; i < fe.n_bins; ++i) {
            const std::complex<float> c = spectrum[static_cast<size_t>(i)];
            row[i] = c.real() * c.real() + c.imag() * c.imag();
        }
    }
}

murmex_status compute_log_mel(const Frontend & fe, const float * samples, int64_t n_samples,
                              std::vector<float> & out, int32_t * n_frames, int32_t n_threads) {
    // Rejected input leaves out and n_frames untouched. The length check also ensures at least one
    // frame.
    if (samples == nullptr || n_samples < fe.win_length || fe.hop_length < 1 || fe.n_fft < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Only full windows count, so no read passes the end and leftover samples are dropped: 16000
    // samples with window 320 and hop 160 give 15680 / 160 + 1 = 99 frames.
    const int64_t frames64 = (n_samples - fe.win_length) / fe.hop_length + 1;
    if (frames64 > std::numeric_limits<int32_t>::max()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int32_t frames = static_cast<int32_t>(frames64);
    if (n_frames != nullptr) {
        *n_frames = frames;
    }
    out.assign(rows_times(fe.n_mels, frames), 0.0f);
    std::vector<float> power(rows_times(frames, fe.n_bins), 0.0f);

    const int32_t t = n_threads > 0 ? n_threads : resolve_thread_count(default_threads);
    // Never more workers than frames, so each has at least one to compute.
    const int32_t workers = std::max(1, std::min(t, frames));
    if (workers == 1) {
        power_spectrum_worker(fe, samples, frames, 0, 1, power.data());
    } else {
        // Worker k's failure lands in slot k; a failed start stops further starts and worker 0.
        std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(workers - 1));
        std::exception_ptr start_failure;
        for (int32_t k = 1; k < workers; ++k) {
            try {
                // k is captured by value because the loop goes on changing it; the locals captured
                // by reference outlive the threads, which are joined below.
                threads.emplace_back([&, k] {
                    try {
                        power_spectrum_worker(fe, samples, frames, k, workers, power.data());
                    } catch (...) {
                        // An exception leaving a thread function would end the process, so it is
                        // stored and rethrown on the calling thread.
                        failures[static_cast<size_t>(k)] = std::current_exception();
                    }
                });
            } catch (...) {
                start_failure = std::current_exception();
                break;
            }
        }
        if (start_failure == nullptr) {
            // Worker 0 runs on the calling thread. Its exception is held back too, since
            // destroying a joinable std::thread during unwinding calls std::terminate.
            try {
                power_spectrum_worker(fe, samples, frames, 0, workers, power.data());
            } catch (...) {
                failures[0] = std::current_exception();
            }
        }
        for (std::thread & th : threads) {
            th.join();
        }
        // Failures are read only after all joins. A failed start takes precedence, then the lowest
        // worker number.
        if (start_failure != nullptr) {
            std::rethrow_exception(start_failure);
        }
        for (const std::exception_ptr & e : failures) {
            if (e != nullptr) {
                std::rethrow_exception(e);
            }
        }
    }

    // Filterbank (mels x bins) times the transposed power (bins x frames) gives mels x frames
    // directly, with no separate transpose.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, fe.n_mels, frames, fe.n_bins, 1.0f, fe.filterbank.data(),
                fe.n_bins, power.data(), fe.n_bins, 0.0f, out.data(), frames);
    for (float & v : out) {
        // The lower bound keeps silence finite: zero energy becomes log(1e-9), about -20.7.
        v = std::log(std::clamp(v, clamp_min, clamp_max));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::gigaam
