#pragma once

// The fixed tables a mel front end needs, computed as the feature extractors compute them (float64,
// rounded to float32 at the end), so that a converted file carries the same values as the Python one.

#include <cstddef>
#include <vector>

namespace sonvera::model_convert {

// Slaney-scale, Slaney-normalised triangles over 0 .. sample_rate / 2: [n_mels, n_fft / 2 + 1], row-major.
std::vector<float> slaney_filterbank(std::size_t n_mels, double sample_rate, std::size_t n_fft);

// 0.5 (1 - cos(2 pi i / n)) for i < n.
std::vector<float> hann_periodic(std::size_t n);

// 0.5 - 0.5 cos(2 pi i / (n - 1)) for i < n.
std::vector<float> hann_symmetric(std::size_t n);

// torchaudio's HTK triangles (2595 log10(1 + f / 700), unnormalised) over 0 .. sample_rate / 2, evaluated
// in float64: [n_mels, n_fft / 2 + 1], row-major.
std::vector<float> htk_filterbank(std::size_t n_mels, double sample_rate, std::size_t n_fft);

// LASR's mel weights (transformers' port of the JAX matrix): triangles on the Kaldi mel scale
// 1127 ln(1 + f / 700) between `lower_hz` and `upper_hz`, the DC bin zero: [n_fft / 2 + 1, n_mels],
// row-major.
std::vector<float> kaldi_mel_weights(std::size_t n_mels, double sample_rate, std::size_t n_fft,
                                     double lower_hz, double upper_hz);

} // namespace sonvera::model_convert
