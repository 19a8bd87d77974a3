#pragma once

#include <array>
#include <span>

namespace sonvera::audio_toolkit {

// A light voice-activity predictor for 256-sample frames of 16 kHz audio in [-1, 1]. Voiced speech is
// told apart from silence and broadband noise by its periodicity in the pitch range, and from steady tones
// by its spread of harmonics, measured over the frame and the one before it, behind an energy gate.
// Zero-initialised state is the initial state.
struct EarshotPredictor {
    static constexpr std::size_t frame_samples = 256;

    std::array<float, frame_samples> previous_frame{};
    float probability = 0.0f;
};

// The speech probability of the next frame (exactly frame_samples finite samples in [-1, 1]).
float predict_speech(EarshotPredictor & state, std::span<const float> frame);

} // namespace sonvera::audio_toolkit
