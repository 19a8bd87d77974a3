#pragma once

// The GigaAM log-mel front end: an uncentred power spectrum with the stored window at the start of each
// n_fft frame, the stored mel filterbank, and a natural log clamped to [1e-9, 1e9].

#include "arch/gigaam/gigaam.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace murmex::gigaam {

// Fills the settings and copies the window and filterbank tensors to the host.
void build_frontend(const HParams & hp, const Weights & w, Frontend & fe);

// X = DFT(x) of n real samples, n dividing fe.n_fft. `real_scratch` holds 2n floats and
// `complex_scratch` 2n values; a power of two halves recursively, an odd length is summed directly.
void fft(const Frontend & fe, const float * x, int32_t n, std::complex<float> * out, float * real_scratch,
         std::complex<float> * complex_scratch);

// Frames worker, worker + workers, ... of the power spectrum (frames rows of n_bins).
void power_spectrum_worker(const Frontend & fe, const float * samples, int32_t n_frames, int32_t worker,
                           int32_t workers, float * power);

// num_mels rows of n_frames values (mel-major). 1 for null samples or fewer than one window.
murmex_status compute_log_mel(const Frontend & fe, const float * samples, int64_t n_samples,
                              std::vector<float> & out, int32_t * n_frames, int32_t n_threads);

} // namespace murmex::gigaam
