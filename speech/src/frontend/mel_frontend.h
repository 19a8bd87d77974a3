#pragma once

// Log-mel features of one utterance of 16 kHz mono f32 audio: one row per mel band, one column per
// frame. One implementation serves the conventions of the model families, chosen by the configuration.

#include "murmex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace accelerate {
struct FftSetupD;
}

namespace murmex {

struct FrontendConfig {
    int32_t sample_rate = 16000;
    int32_t num_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f; // exactly 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";      // "none", "constant", anything else reflects
    std::string window = "hann_symmetric"; // "hann_periodic", "hamming_periodic", else symmetric Hann
    std::string normalize =
        "per_feature"; // "sentence_mean", "none", "per_utterance", "global", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank; // num_mels x (n_fft/2+1), row-major; empty builds the bank below
    std::string mel_scale = "slaney";  // the built bank: "htk" gives unnormalised HTK triangles, else Slaney
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::vector<float> window_values; // win_length values; empty builds the window from `window`
    bool ceil_frame_count = false;
};

class MelFrontend;

// What one frame worker needs; workers write disjoint rows (or columns) of `output`.
struct MelFrameContext {
    const MelFrontend * frontend = nullptr;
    const double * signal_f64 = nullptr; // padded signal, power-of-two path
    const float * signal_f32 = nullptr;  // padded signal, other sizes
    const float * window_f32 = nullptr;  // other sizes
    const accelerate::FftSetupD * fft_setup = nullptr;
    int32_t num_frames = 0;
    int32_t num_threads = 1;
    int32_t log_kind = 0;     // 0 natural log, 1 log10, 2 decibels
    float * output = nullptr; // F x n_bins spectrogram, or num_mels x F log-mel matrix
};

class MelFrontend {
public:
    explicit MelFrontend(FrontendConfig config);

    // 0 on success with `out` holding num_mels x frames values; 1 ("invalid argument") with every output
    // untouched. `n_threads` <= 0 asks for the default; `keep_frames` matters to "per_utterance" and
    // "global" only.
    murmex_status compute(const float * samples, uint64_t n_samples, std::vector<float> & out,
                          int32_t * out_num_mels, int32_t * out_num_frames, int32_t n_threads,
                          int32_t keep_frames) const;

    static void compute_frames_vdsp(const MelFrameContext & ctx, int32_t worker);
    static void compute_frames_dft(const MelFrameContext & ctx, int32_t worker);

    // False when the configuration is outside what compute accepts; every compute call then fails.
    bool is_usable() const { return usable; }

    const FrontendConfig config;
    const int32_t n_bins;
    std::vector<double> window_coeffs;
    std::vector<float> filterbank;
    std::vector<int32_t> band_start;
    std::vector<int32_t> band_end;
    std::vector<float> cos_table;
    std::vector<float> sin_table;

private:
    // False for a configuration outside the data model (odd or non-positive sizes, a one-sample symmetric
    // window, a filterbank of the wrong size): compute then refuses every call.
    bool usable = false;
};

// Complex DFT of n real values at `input` (followed by scratch space, 2·N values in all) into the first
// n complex values of `output` (room for 4·N); the tables have N = n_fft entries.
void dft_mixed_radix(float * input, int32_t n, const float * cos_table, const float * sin_table,
                     int32_t table_n, float * output);

// The power-of-two test the front end uses to pick its FFT path.
bool is_power_of_two(int32_t n);

} // namespace murmex
