/*
 * Declares a voice detector built on a single predictor that it holds by value. The frame length
 * is taken from the predictor, and reset() works by replacing it with a new one.
 */
#pragma once

#include "audio_toolkit/vad/earshot_predictor.h"
#include "audio_toolkit/vad/voice_activity_detector.h"

#include <array>

namespace sonvera::audio_toolkit {

// The built-in backend: 256-sample frames, speech at a predicted probability of 0.5 or more.
class EarshotVad final : public VoiceActivityDetector {
public:
    static constexpr std::size_t frame_samples = EarshotPredictor::frame_samples;
    static constexpr float threshold = 0.5f;

    VadFrameResult push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return frame_samples; }
    std::expected<bool, VadError> is_voice(std::span<const float> frame) override;
    void reset() override { predictor_ = EarshotPredictor{}; }
    std::expected<std::vector<float>, VadError> probabilities(std::span<const float> samples) override;

private:
    std::expected<float, VadError> predict(std::span<const float> frame);

    EarshotPredictor predictor_{};
    // Lives in the detector and holds exactly one frame, so its size follows frame_samples if the
    // predictor's frame changes.
    std::array<float, frame_samples> clamp_buffer_{};
};

} // namespace sonvera::audio_toolkit
