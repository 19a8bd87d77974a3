#pragma once

// A small stand-in for the application's Silero binding: the audio toolkit's detector interface over a
// voice-activity session of the speech library, with the shipped threshold.

#include "audio_toolkit/vad/voice_activity_detector.h"
#include "murmex.h"

namespace vad_gate_test {

class LibrarySilero final : public sonvera::audio_toolkit::VoiceActivityDetector {
public:
    static constexpr float threshold = 0.3f;

    explicit LibrarySilero(murmex_model * model);
    ~LibrarySilero() override;

    sonvera::audio_toolkit::VadFrameResult push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return frame_samples_; }
    std::expected<bool, sonvera::audio_toolkit::VadError> is_voice(std::span<const float> frame) override;
    void reset() override { murmex_vad_stream_reset(session_); }
    std::expected<std::vector<float>, sonvera::audio_toolkit::VadError>
    probabilities(std::span<const float> samples) override;

private:
    murmex_vad_session * session_ = nullptr;
    std::size_t frame_samples_ = 0;
};

} // namespace vad_gate_test
