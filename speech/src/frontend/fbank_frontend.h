#pragma once

// Kaldi-convention log mel filter-bank energies, stacked at a lower frame rate and optionally
// normalised with the model's CMVN vectors. No padding: frames only where a whole frame fits.

#include <cstdint>
#include <vector>

namespace murmex {

struct FbankConfig {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0; // also the window length
    int32_t frame_shift = 0;
    int32_t lfr_m = 0;            // frames stacked into one output frame
    int32_t lfr_n = 0;            // step in frames between output frames
    int32_t output_dim = 0;       // num_mels * lfr_m
    bool upscale_samples = false; // samples times 32768 first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift; // added per output dimension
    std::vector<float> cmvn_scale; // then multiplied
};

class FbankFrontend {
public:
    // Takes over the configuration's lists.
    explicit FbankFrontend(FbankConfig && config);

    // The number of output frames; `out` then holds that many frames of `output_dim` values. 0 means no
    // features, with `out` emptied.
    int32_t compute(const float * samples, uint64_t n_samples, std::vector<float> & out) const;

    FbankConfig config;
    int32_t padded_size = 1;
    std::vector<float> mel_banks; // num_mels x (padded_size/2 + 1)
    std::vector<float> window_coeffs;

private:
    // Each band's bins of non-zero weight: [band_first, band_last).
    std::vector<int32_t> band_first;
    std::vector<int32_t> band_last;
    bool usable = false;
};

} // namespace murmex
