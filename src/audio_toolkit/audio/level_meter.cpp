/*
 * Computes the overlay's bars from one window of samples: subtract the mean, apply the window,
 * transform, average the power in each band, then map decibels to a height. The bands and window
 * are fixed at construction, and spectrum_ is reused as scratch space by each call.
 */
#include "audio_toolkit/audio/level_meter.h"

#include <algorithm>
#include <cmath>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::size_t nyquist_bin = LevelMeter::window_size / 2;

// Bins are 31.25 Hz apart: t = 0 gives 400 Hz, 12.8, so bin 12; t = 1 gives 4000 Hz, bin 128.
std::size_t band_bin(float t) {
    const float hz = 400.0f + 3600.0f * t * t;
    return std::size_t(hz * 512.0f / 16000.0f);
}

} // namespace

std::array<std::pair<std::size_t, std::size_t>, LevelMeter::bar_count> LevelMeter::make_bands() {
    std::array<std::pair<std::size_t, std::size_t>, bar_count> bands{};
    for (std::size_t k = 0; k < bar_count; ++k) {
        const std::size_t lo = band_bin(float(k) * 0.0625f);
        const std::size_t hi = band_bin(float(k + 1) * 0.0625f);
        // Each band is half-open and at least one bin wide, so the averaging never divides by
        // zero. The first is [12, 13).
        bands[k] = {std::min(lo, nyquist_bin), std::min(hi > lo ? hi : lo + 1, nyquist_bin)};
    }
    return bands;
}

LevelMeter::LevelMeter() : bands_(make_bands()), spectrum_(window_size), fft_(window_size) {
    // Periodic Hann window, in single precision as the bars were tuned with.
    for (std::size_t i = 0; i < window_size; ++i)
        window_[i] = 0.5f * (1.0f - std::cos(float(i) * 6.2831855f * 0.001953125f));
    buffer_.reserve(2 * window_size);
}

std::vector<float> LevelMeter::compute_levels() {
    // Needs at least window_size buffered samples and leaves them in place; the caller clears the
    // buffer.
    float sum = 0.0f;
    for (std::size_t i = 0; i < window_size; ++i)
        sum += buffer_[i];
    const float mean = sum / float(window_size);
    for (std::size_t i = 0; i < window_size; ++i)
        spectrum_[i] = {(buffer_[i] - mean) * window_[i], 0.0f};
    fft_.transform(spectrum_);

    std::vector<float> bars;
    bars.reserve(bar_count);
    for (auto [start, end] : bands_) {
        if (start >= end || end > nyquist_bin)
            continue;
        float power = 0.0f;
        for (std::size_t b = start; b < end; ++b) {
            const float magnitude = std::hypot(spectrum_[b].real(), spectrum_[b].imag());
            power += magnitude * magnitude;
        }
        power /= float(end - start);
        // The floor avoids the logarithm of zero.
        const float db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / 512.0f) : -80.0f;
        // -68 dB maps to 0 and -30 dB to 1. At -49 dB the level is 0.5, and the next line lifts it
        // to 0.65^0.7, about 0.74.
        const float level = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
        bars.push_back(std::clamp(std::pow(level * 1.3f, 0.7f), 0.0f, 1.0f));
    }
    // Light smoothing across neighbours, left to right over already-smoothed values.
    for (std::size_t k = 1; k + 1 < bars.size(); ++k)
        bars[k] = bars[k] * 0.7f + bars[k - 1] * 0.15f + bars[k + 1] * 0.15f;
    return bars;
}

} // namespace sonvera::audio_toolkit
