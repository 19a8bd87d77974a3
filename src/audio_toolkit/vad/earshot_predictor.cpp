#include "audio_toolkit/vad/earshot_predictor.h"

#include "audio_toolkit/audio/fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::size_t window_samples = 2 * EarshotPredictor::frame_samples;
// Pitch periods of 50 to 400 Hz at 16 kHz.
constexpr std::size_t shortest_period = 40;
constexpr std::size_t longest_period = 320;
constexpr float pre_emphasis = 0.95f;
// Frames quieter than this (dBFS) are treated as silence.
constexpr float silence_level_db = -50.0f;
constexpr float level_slope_db = 2.5f;
// Broadband noise stays below about 0.3 of normalised autocorrelation; voiced speech reaches 0.5-0.9.
constexpr float periodicity_midpoint = 0.40f;
constexpr float periodicity_slope = 0.04f;
// A steady tone (a beep, mains hum) is periodic too, but puts nearly all its power into one spectral
// peak, where voiced speech spreads it over several harmonics.
constexpr std::size_t lowest_band_bin = 3;    // about 94 Hz
constexpr std::size_t highest_band_bin = 128; // 4 kHz
constexpr std::size_t peak_half_width = 2;
constexpr float tonal_midpoint = 0.9f;
constexpr float tonal_slope = 0.02f;
// A voiced frame keeps the probability up for a few frames, bridging short unvoiced sounds.
constexpr float probability_decay = 0.8f;

float logistic(float z) {
    return 1.0f / (1.0f + std::exp(-z));
}

float level_db(std::span<const float> frame) {
    double energy = 0.0;
    for (float s : frame)
        energy += double(s) * s;
    return float(10.0 * std::log10(energy / double(frame.size()) + 1e-10));
}

// Largest normalised autocorrelation over the pitch lags of the pre-emphasised, centred window.
float periodicity(const std::array<float, window_samples> & window) {
    float mean = 0.0f;
    for (float s : window)
        mean += s;
    mean /= float(window_samples);
    std::array<float, window_samples> x{};
    float previous = window[0] - mean;
    x[0] = previous;
    for (std::size_t i = 1; i < window_samples; ++i) {
        const float centred = window[i] - mean;
        x[i] = centred - pre_emphasis * previous;
        previous = centred;
    }
    // Running energies of the two overlapping parts, so each lag costs one dot product.
    std::array<double, window_samples + 1> prefix{};
    for (std::size_t i = 0; i < window_samples; ++i)
        prefix[i + 1] = prefix[i] + double(x[i]) * x[i];
    float best = 0.0f;
    for (std::size_t lag = shortest_period; lag <= longest_period; ++lag) {
        const std::size_t n = window_samples - lag;
        float dot = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            dot += x[i] * x[i + lag];
        const double head = prefix[n];
        const double tail = prefix[window_samples] - prefix[lag];
        const double norm = std::sqrt(head * tail);
        if (norm > 1e-12)
            best = std::max(best, float(dot / norm));
    }
    return best;
}

// Share of the 94 Hz - 4 kHz power that lies within two bins of the strongest one.
float peak_concentration(const std::array<float, window_samples> & window) {
    static const ForwardFft fft(window_samples);
    float mean = 0.0f;
    for (float s : window)
        mean += s;
    mean /= float(window_samples);
    std::array<std::complex<float>, window_samples> spectrum{};
    for (std::size_t i = 0; i < window_samples; ++i) {
        const float hann =
            0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(window_samples)));
        spectrum[i] = {(window[i] - mean) * hann, 0.0f};
    }
    fft.transform(spectrum);
    std::array<float, highest_band_bin + 1> power{};
    float total = 1e-12f;
    std::size_t peak = lowest_band_bin;
    for (std::size_t b = lowest_band_bin; b <= highest_band_bin; ++b) {
        power[b] = std::norm(spectrum[b]);
        total += power[b];
        if (power[b] > power[peak])
            peak = b;
    }
    float around_peak = 0.0f;
    const std::size_t from = std::max(lowest_band_bin, peak - std::min(peak, peak_half_width));
    const std::size_t to = std::min(highest_band_bin, peak + peak_half_width);
    for (std::size_t b = from; b <= to; ++b)
        around_peak += power[b];
    return around_peak / total;
}

} // namespace

float predict_speech(EarshotPredictor & state, std::span<const float> frame) {
    std::array<float, window_samples> window{};
    std::copy(state.previous_frame.begin(), state.previous_frame.end(), window.begin());
    std::copy(frame.begin(), frame.end(), window.begin() + EarshotPredictor::frame_samples);
    std::copy(frame.begin(), frame.end(), state.previous_frame.begin());

    const float loudness = logistic((level_db(frame) - silence_level_db) / level_slope_db);
    const float voicing = logistic((periodicity(window) - periodicity_midpoint) / periodicity_slope) *
                          logistic((tonal_midpoint - peak_concentration(window)) / tonal_slope);
    state.probability =
        std::clamp(std::max(loudness * voicing, state.probability * probability_decay), 0.0f, 1.0f);
    return state.probability;
}

} // namespace sonvera::audio_toolkit
