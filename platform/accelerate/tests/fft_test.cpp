/*
 * Checks the packed real FFT against a transform computed directly from the definition.
 * packed_fft() packs the samples, runs the transform and unpacks it into the n/2 + 1 bins that
 * direct_dft() also returns, so the two compare bin by bin. A second test covers refused setups
 * and refused calls, which must leave the data unchanged.
 */
#include "accelerate/accelerate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using SetupHandle = std::unique_ptr<accelerate::FftSetupD, decltype(&accelerate::vDSP_destroy_fftsetupD)>;

// A refused setup becomes an empty handle, for which unique_ptr does not call the destroy
// function.
SetupHandle make_setup(std::size_t log2n) {
    return SetupHandle(accelerate::vDSP_create_fftsetupD(log2n, accelerate::FftRadix::radix2),
                       &accelerate::vDSP_destroy_fftsetupD);
}

// For real input the bins above n/2 are conjugates of those below, so 0 to n/2 say everything. The
// sum takes n steps per bin, in long double so that its own error stays small beside the
// tolerance.
std::vector<std::complex<long double>> direct_dft(const std::vector<double> & x) {
    const std::size_t n = x.size();
    std::vector<std::complex<long double>> out(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<long double> sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing k * j modulo n leaves the angle's meaning unchanged but keeps it below one
            // turn, where cos and sin lose less precision: for n = 8, k = 3, j = 7, 21 becomes 5.
            const long double angle =
                -2.0L * std::numbers::pi_v<long double> * static_cast<long double>(k * j % n) / n;
            sum +=
                static_cast<long double>(x[j]) * std::complex<long double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// Runs the packed real FFT of `x` with a setup made for `setup_log2n` and returns the halved output.
std::vector<std::complex<double>> packed_fft(const std::vector<double> & x, std::size_t setup_log2n) {
    const std::size_t n = x.size();
    // Gives the logarithm only when n is a power of two: 8 has three trailing zero bits.
    const std::size_t log2n = static_cast<std::size_t>(std::countr_zero(n));
    std::vector<double> re(n / 2), im(n / 2);
    for (std::size_t j = 0; j < n / 2; ++j) {
        re[j] = x[2 * j];
        im[j] = x[2 * j + 1];
    }
    const SetupHandle setup = make_setup(setup_log2n);
    const accelerate::SplitComplexD split{re.data(), im.data()};
    accelerate::vDSP_fft_zripD(setup.get(), &split, 1, log2n, accelerate::FftDirection::forward);
    std::vector<std::complex<double>> out(n / 2 + 1);
    // Bins 0 and n/2 are both real, so they share the first slot; halving undoes the transform's
    // factor of two.
    out[0] = re[0] / 2;
    out[n / 2] = im[0] / 2;
    for (std::size_t k = 1; k < n / 2; ++k) {
        out[k] = std::complex<double>(re[k], im[k]) / 2.0;
    }
    return out;
}

TEST(PackedRealFft, MatchesDirectTransformForEverySize) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Sizes 2 to 2048; at n = 2 the packed data is a single complex value.
    for (std::size_t log2n = 1; log2n <= 11; ++log2n) {
        const std::size_t n = std::size_t{1} << log2n;
        std::vector<double> x(n);
        for (double & v : x)
            v = dist(rng);
        const auto expected = direct_dft(x);
        // A setup made for a larger size serves smaller transforms too.
        for (const std::size_t setup_log2n : {log2n, log2n + 2}) {
            const auto got = packed_fft(x, setup_log2n);
            for (std::size_t k = 0; k <= n / 2; ++k) {
                // Rounding error grows with the size, so the tolerance does too: about 1.4e-12 for
                // n = 2 and 4.5e-11 for n = 2048.
                const double tol = 1e-12 * std::sqrt(static_cast<double>(n));
                EXPECT_NEAR(got[k].real(), static_cast<double>(expected[k].real()), tol)
                    << "n=" << n << " k=" << k;
                EXPECT_NEAR(got[k].imag(), static_cast<double>(expected[k].imag()), tol)
                    << "n=" << n << " k=" << k;
            }
        }
    }
}

TEST(PackedRealFft, RefusesWhatItCannotDo) {
    // 0 and 31 lie just outside the accepted range of 1 to 30.
    EXPECT_EQ(accelerate::vDSP_create_fftsetupD(0, accelerate::FftRadix::radix2), nullptr);
    EXPECT_EQ(accelerate::vDSP_create_fftsetupD(31, accelerate::FftRadix::radix2), nullptr);
    // A transform longer than the setup leaves the data alone.
    const SetupHandle setup = make_setup(2);
    // Eight complex values hold 16 samples (log2n 4), while the setup serves 4 at most (log2n 2).
    std::vector<double> re(8, 1.0), im(8, 1.0);
    const accelerate::SplitComplexD split{re.data(), im.data()};
    accelerate::vDSP_fft_zripD(setup.get(), &split, 1, 4, accelerate::FftDirection::forward);
    EXPECT_EQ(re, std::vector<double>(8, 1.0));
    // This size fits the setup, so the stride of 2 is the only reason left to refuse.
    accelerate::vDSP_fft_zripD(setup.get(), &split, 2, 2, accelerate::FftDirection::forward);
    EXPECT_EQ(re, std::vector<double>(8, 1.0));
}

} // namespace
