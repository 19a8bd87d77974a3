#pragma once

// The speech library's Silero voice-activity model behind the audio toolkit's detector interface.

#include "audio_toolkit/vad/build_vad.h"
#include "audio_toolkit/vad/voice_activity_detector.h"
#include "speech_binding/model.h"

#include <filesystem>
#include <memory>

struct murmex_vad_session;

namespace sonvera::murmex_cpp {

inline constexpr std::string_view silero_vad_resource = "resources/models/silero-vad-v6.2-F32.gguf";

class SileroVad final : public audio_toolkit::VoiceActivityDetector {
public:
    static constexpr float threshold = 0.3f;

    // Loads the model on the CPU and opens one single-threaded session; every error reads
    // "Failed to create SileroVad: ...".
    static std::expected<std::unique_ptr<SileroVad>, audio_toolkit::VadError>
    open(const std::filesystem::path & model_path);
    ~SileroVad() override;
    SileroVad(const SileroVad &) = delete;
    SileroVad & operator=(const SileroVad &) = delete;

    audio_toolkit::VadFrameResult push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return frame_samples_; }
    std::expected<bool, audio_toolkit::VadError> is_voice(std::span<const float> frame) override;
    void reset() override;
    std::expected<std::vector<float>, audio_toolkit::VadError>
    probabilities(std::span<const float> samples) override;

private:
    SileroVad(Model model, murmex_vad_session * session, std::size_t frame_samples);

    Model model_;
    murmex_vad_session * session_;
    std::size_t frame_samples_;
};

// The environment whose Silero factory opens the model under `resource_dir`
// ("resources/models/silero-vad-v6.2-F32.gguf"); an empty folder fails with "Failed to resolve VAD path".
audio_toolkit::VadEnvironment silero_environment(std::filesystem::path resource_dir);

} // namespace sonvera::murmex_cpp
