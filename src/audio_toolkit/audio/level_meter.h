#pragma once

#include "audio_toolkit/audio/fft.h"

#include <array>
#include <complex>
#include <utility>
#include <vector>

namespace sonvera::audio_toolkit {

// Turns every 512 samples of 16 kHz audio into 16 bar heights in [0, 1], bands spaced quadratically
// from 400 Hz to 4 kHz, for the recording overlay.
class LevelMeter {
public:
    static constexpr std::size_t window_size = 512;
    static constexpr std::size_t bar_count = 16;

    LevelMeter();

    // Samples waiting for a full window.
    std::vector<float> & buffer() { return buffer_; }
    // The bars of the first window_size buffered samples.
    std::vector<float> compute_levels();

    static std::array<std::pair<std::size_t, std::size_t>, bar_count> make_bands();

private:
    std::array<float, window_size> window_{};
    std::array<std::pair<std::size_t, std::size_t>, bar_count> bands_{};
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> buffer_;
    ForwardFft fft_;
};

} // namespace sonvera::audio_toolkit
