#pragma once

// The Accelerate operations the log-mel front end uses. The FFT behaves as vDSP's packed real FFT in
// double precision; the matrix products are BLAS's cblas_sgemm and cblas_sgemv (OpenBLAS), run on the
// calling thread unless OPENBLAS_NUM_THREADS is set.

#include <cblas.h>

#include <cstddef>

namespace accelerate {

// Two arrays of equal length: real parts and imaginary parts.
struct SplitComplexD {
    double * realp;
    double * imagp;
};

enum class FftRadix { radix2 };
enum class FftDirection { forward };

// Twiddle tables for transforms of up to 2^log2n real values; read-only once made, so several threads
// may use one setup at once.
struct FftSetupD;

// Null when log2n is outside 1..30 or the radix is not supported, or when memory runs out.
FftSetupD * vDSP_create_fftsetupD(std::size_t log2n, FftRadix radix);
void vDSP_destroy_fftsetupD(FftSetupD * setup);

// In-place forward real FFT of n = 2^log2n samples packed as n/2 complex values (even-indexed samples in
// realp, odd-indexed in imagp). The result is twice the DFT X: realp[0] = 2·X(0), imagp[0] = 2·X(n/2),
// and (realp[k], imagp[k]) = 2·X(k) for 1 <= k < n/2. Only stride 1 and log2n up to the setup's are
// supported; anything else leaves the arrays unchanged.
void vDSP_fft_zripD(const FftSetupD * setup, const SplitComplexD * data, long stride, std::size_t log2n,
                    FftDirection direction);

} // namespace accelerate
