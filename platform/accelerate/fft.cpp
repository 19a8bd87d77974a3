#include "accelerate/accelerate.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

namespace accelerate {
namespace {

// Callers of the stand-in run their own threads (front-end workers, ggml back ends) on every core;
// OpenBLAS's pool would spin on the same cores after each product and slow them down many times over
// on a busy machine. BLAS therefore runs on the calling thread unless OPENBLAS_NUM_THREADS says otherwise.
const bool blas_on_caller_thread = [] {
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
        openblas_set_num_threads(1);
    }
    return true;
}();

} // namespace

struct FftSetupD {
    std::size_t log2n = 0;
    // cos and sin of 2πj/N for j < N/2, N = 2^log2n.
    std::vector<double> cos_table;
    std::vector<double> sin_table;
};

FftSetupD * vDSP_create_fftsetupD(std::size_t log2n, FftRadix radix) {
    if (radix != FftRadix::radix2 || log2n < 1 || log2n > 30) {
        return nullptr;
    }
    auto * setup = new (std::nothrow) FftSetupD;
    if (setup == nullptr) {
        return nullptr;
    }
    try {
        const std::size_t n = std::size_t{1} << log2n;
        setup->log2n = log2n;
        setup->cos_table.resize(n / 2);
        setup->sin_table.resize(n / 2);
        for (std::size_t j = 0; j < n / 2; ++j) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
            setup->cos_table[j] = std::cos(angle);
            setup->sin_table[j] = std::sin(angle);
        }
    } catch (const std::bad_alloc &) {
        delete setup;
        return nullptr;
    }
    return setup;
}

void vDSP_destroy_fftsetupD(FftSetupD * setup) {
    delete setup;
}

namespace {

// Forward complex FFT of m = 2^log2m values in place; twiddle exp(-2πik/L) is table entry k·(N/L).
void complex_fft(const FftSetupD & setup, double * re, double * im, std::size_t log2m) {
    const std::size_t m = std::size_t{1} << log2m;
    for (std::size_t i = 1, j = 0; i < m; ++i) {
        std::size_t bit = m >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const std::size_t table_n = std::size_t{1} << setup.log2n;
    for (std::size_t span = 2; span <= m; span <<= 1) {
        const std::size_t half = span / 2;
        const std::size_t step = table_n / span;
        for (std::size_t group = 0; group < m; group += span) {
            for (std::size_t k = 0; k < half; ++k) {
                const double wr = setup.cos_table[k * step];
                const double wi = -setup.sin_table[k * step];
                const std::size_t a = group + k;
                const std::size_t b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

} // namespace

void vDSP_fft_zripD(const FftSetupD * setup, const SplitComplexD * data, long stride, std::size_t log2n,
                    FftDirection direction) {
    if (setup == nullptr || data == nullptr || stride != 1 || log2n < 1 || log2n > setup->log2n ||
        direction != FftDirection::forward) {
        return;
    }
    double * re = data->realp;
    double * im = data->imagp;
    const std::size_t n = std::size_t{1} << log2n;
    const std::size_t m = n / 2;
    complex_fft(*setup, re, im, log2n - 1);

    // Untangle the transform of the packed even/odd samples into the real transform (times two).
    const double z0r = re[0];
    const double z0i = im[0];
    re[0] = 2.0 * (z0r + z0i);
    im[0] = 2.0 * (z0r - z0i);
    const std::size_t table_step = (std::size_t{1} << setup->log2n) / n;
    using C = std::complex<double>;
    const C minus_i(0.0, -1.0);
    for (std::size_t k = 1; k <= m / 2; ++k) {
        const std::size_t k2 = m - k;
        const C a(re[k], im[k]);
        const C b(re[k2], im[k2]);
        const C wk(setup->cos_table[k * table_step], -setup->sin_table[k * table_step]);
        const C wk2 = -std::conj(wk); // exp(-2πi(m-k)/n)
        const C xk = (a + std::conj(b)) + minus_i * wk * (a - std::conj(b));
        const C xk2 = (b + std::conj(a)) + minus_i * wk2 * (b - std::conj(a));
        re[k] = xk.real();
        im[k] = xk.imag();
        re[k2] = xk2.real();
        im[k2] = xk2.imag();
    }
}

} // namespace accelerate
