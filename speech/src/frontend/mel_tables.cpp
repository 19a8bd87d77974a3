/*
 * Prepares what MelFrontend::compute reads: the window, the filterbank with each band's range of
 * useful bins, and the sine and cosine tables. The constructor first checks the configuration and,
 * if it is refused, leaves every table empty. The filterbank is either taken from the
 * configuration or built as triangles on one of two mel scales. The tables are built only for
 * sizes that are not a power of two.
 */
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace murmex {
namespace {

// Below 1000 Hz the scale is linear, above it logarithmic: 500 Hz is 7.5 mel, and 6400 Hz is 15 +
// 27 = 42 mel.
constexpr double mel_linear_step = 200.0 / 3.0;
// Kept as a quotient so that it equals what the linear part yields at 1000 Hz and the two pieces
// meet.
constexpr double mel_break = 1000.0 / (200.0 / 3.0); // 14.999999999999998, not 15
constexpr double mel_log_step = 0.06875177742094912; // ln(6.4) / 27

double hz_to_mel(float hz) {
    if (hz < 1000.0f) {
        return static_cast<double>(hz) / mel_linear_step;
    }
    return mel_break + std::log(static_cast<double>(hz) / 1000.0) / mel_log_step;
}

// Inverse of hz_to_mel; both have to switch pieces at the same point, 1000 Hz or mel_break.
double mel_to_hz(double mel) {
    if (mel < mel_break) {
        return mel * mel_linear_step;
    }
    return 1000.0 * std::exp((mel - mel_break) * mel_log_step);
}

// The sizes come from model files: beyond these no speech model goes, and the tables they would size
// (the window, the filterbank) would take gigabytes.
constexpr int32_t max_fft_length = 1 << 16;
constexpr int32_t max_mel_bands = 1024;

bool mel_config_is_usable(const FrontendConfig & c) {
    if (c.num_mels <= 0 || c.n_fft <= 0 || c.n_fft % 2 != 0 || c.hop_length <= 0 || c.win_length <= 0 ||
        c.win_length > c.n_fft || c.n_fft > max_fft_length || c.num_mels > max_mel_bands) {
        return false;
    }
    const int64_t n_bins = c.n_fft / 2 + 1;
    // The matrix product reads num_mels x n_bins weights from this list, so the size must match
    // exactly. n_bins is 64-bit to keep the product from overflowing.
    if (!c.mel_filterbank.empty() && static_cast<int64_t>(c.mel_filterbank.size()) != c.num_mels * n_bins) {
        return false;
    }
    // Each name other than the two periodic ones selects the symmetric window, whose formula
    // divides by win_length - 1 and so cannot take a length of 1.
    const bool builds_symmetric_window =
        c.window_values.empty() && c.window != "hann_periodic" && c.window != "hamming_periodic";
    return !(builds_symmetric_window && c.win_length == 1);
}

// Returns n_fft coefficients, zero outside the window itself.
std::vector<double> build_window(const FrontendConfig & c) {
    std::vector<double> coeffs(c.n_fft, 0.0);
    if (!c.window_values.empty()) {
        // A shorter list leaves the rest of the window at zero, and values beyond win_length are
        // ignored.
        const size_t count = std::min<size_t>(c.win_length, c.window_values.size());
        // Normally the values are centred: 400 in 512 start at 56. Under "none" they start at 0,
        // in line with padded_signal, which puts its extra zeros at the end.
        const size_t offset = c.pad_mode == "none" ? 0 : static_cast<size_t>((c.n_fft - c.win_length) / 2);
        for (size_t i = 0; i < count; ++i) {
            coeffs[offset + i] = c.window_values[i];
        }
        return coeffs;
    }
    const int32_t n = c.win_length;
    const size_t offset = static_cast<size_t>((c.n_fft - n) / 2);
    const double two_pi = 2.0 * std::numbers::pi;
    for (int32_t i = 0; i < n; ++i) {
        double w = 0.0;
        if (c.window == "hann_periodic") {
            w = 0.5 - 0.5 * std::cos(two_pi * i / n);
        } else if (c.window == "hamming_periodic") {
            w = 0.54 - 0.46 * std::cos(two_pi * i / n);
        } else {
            // Dividing by n - 1 brings the last coefficient back to zero like the first; the
            // periodic forms divide by n and stop one step short of that.
            w = 0.5 - 0.5 * std::cos(two_pi * i / (n - 1));
        }
        coeffs[offset + i] = w;
    }
    return coeffs;
}

std::vector<float> build_slaney_filterbank(const FrontendConfig & c, int32_t n_bins) {
    const int32_t bands = c.num_mels;
    const double mel_low = hz_to_mel(c.f_min);
    const double mel_high = hz_to_mel(c.f_max);
    std::vector<double> edges(bands + 2);
    // bands + 2 edges, evenly spaced in mel; band b uses edges b, b + 1 and b + 2, so neighbours
    // overlap by half.
    for (int32_t i = 0; i < bands + 2; ++i) {
        edges[i] = mel_to_hz(mel_low + (mel_high - mel_low) * i / (bands + 1));
    }
    std::vector<float> bank(static_cast<size_t>(bands) * n_bins, 0.0f);
    for (int32_t b = 0; b < bands; ++b) {
        const double left = edges[b];
        const double centre = edges[b + 1];
        const double right = edges[b + 2];
        // Height that gives a triangle of this width an area of 1 in Hz, so wide high bands do not
        // outweigh narrow low ones.
        const double area = 2.0 / (right - left);
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(c.sample_rate) * k / c.n_fft;
            const double rising = (f - left) / (centre - left);
            const double falling = (right - f) / (right - centre);
            double slope = std::min(rising, falling);
            // Coinciding edges can give 0/0. Both slopes are tested because std::min returns its
            // first argument when the second is NaN, which would hide it.
            if (std::isnan(rising) || std::isnan(falling)) {
                slope = 0.0;
            }
            bank[static_cast<size_t>(b) * n_bins + k] = static_cast<float>(std::max(0.0, slope) * area);
        }
    }
    return bank;
}

// Triangles equally spaced on the HTK mel scale (2595 log10(1 + f / 700)), peak 1, without area
// normalisation: the bank torchaudio builds with mel_scale "htk" and no norm.
std::vector<float> build_htk_filterbank(const FrontendConfig & c, int32_t n_bins) {
    const int32_t bands = c.num_mels;
    const auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    const double mel_low = to_mel(c.f_min);
    const double mel_high = to_mel(c.f_max);
    std::vector<double> edges(bands + 2);
    for (int32_t i = 0; i < bands + 2; ++i) {
        edges[i] = to_hz(mel_low + (mel_high - mel_low) * i / (bands + 1));
    }
    // Integer division: an odd sample rate loses half a hertz, so 11025 gives 5512. The bins are
    // then spread evenly from 0 to this value.
    const double top = static_cast<double>(c.sample_rate / 2);
    std::vector<float> bank(static_cast<size_t>(bands) * n_bins, 0.0f);
    for (int32_t b = 0; b < bands; ++b) {
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = n_bins > 1 ? top * k / (n_bins - 1) : 0.0;
            const double rising = (f - edges[b]) / (edges[b + 1] - edges[b]);
            const double falling = (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
            const double slope = std::min(rising, falling);
            bank[static_cast<size_t>(b) * n_bins + k] =
                std::isnan(slope) ? 0.0f : static_cast<float>(std::max(0.0, slope));
        }
    }
    return bank;
}

} // namespace

// Members are initialised in the order they are declared, so config is filled first. n_bins and
// usable read the member, since config_in has been moved from by then.
MelFrontend::MelFrontend(FrontendConfig config_in)
    : config(std::move(config_in)), n_bins(config.n_fft / 2 + 1), usable(mel_config_is_usable(config)) {
    if (!usable) {
        return;
    }
    window_coeffs = build_window(config);
    if (!config.mel_filterbank.empty()) {
        filterbank = config.mel_filterbank;
    } else if (config.mel_scale == "htk") {
        filterbank = build_htk_filterbank(config, n_bins);
    } else {
        filterbank = build_slaney_filterbank(config, n_bins);
    }

    // Equals num_mels for a bank that passed the check.
    const size_t rows = filterbank.size() / static_cast<size_t>(n_bins);
    band_start.assign(rows, 0);
    band_end.assign(rows, 0);
    for (size_t m = 0; m < rows; ++m) {
        const float * row = filterbank.data() + m * n_bins;
        int32_t first = -1;
        int32_t last = -1;
        for (int32_t k = 0; k < n_bins; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0)
                    first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // Rounded down to a multiple of 4, so 5 becomes 4. The bins added in front have zero
            // weight and do not change a sum. A row without weights keeps the empty range [0, 0).
            band_start[m] = first / 4 * 4;
            band_end[m] = last + 1;
        }
    }

    // Only dft_mixed_radix needs these tables. They cover one full turn in n_fft steps with
    // positive angles, computed in double and then rounded to float.
    if (!is_power_of_two(config.n_fft)) {
        cos_table.resize(config.n_fft);
        sin_table.resize(config.n_fft);
        for (int32_t i = 0; i < config.n_fft; ++i) {
            const double angle = 2.0 * std::numbers::pi * i / config.n_fft;
            cos_table[i] = static_cast<float>(std::cos(angle));
            sin_table[i] = static_cast<float>(std::sin(angle));
        }
    }
}

} // namespace murmex
