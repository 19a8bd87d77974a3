#pragma once

#include "audio_toolkit/vad/build_vad.h"
#include "audio_toolkit/vad/voice_activity_detector.h"

#include <deque>
#include <memory>

namespace sonvera::audio_toolkit {

// Frames of `milliseconds_times_16000` (a duration in ms × 16000 samples/s) rounded up, for a frame size.
std::size_t frames_for(std::size_t milliseconds_times_16000, std::size_t frame_size);

// Turns a backend's per-frame verdicts into gated speech: an onset of a few speech frames opens the
// gate, a hangover keeps it open through short pauses, and opening replays the frames just before the
// onset so the first syllable is kept.
class DebouncedVad final : public VoiceActivityDetector {
public:
    static std::expected<DebouncedVad, VadError> create(std::unique_ptr<VoiceActivityDetector> inner);
    // Builds the backend first; its error comes back unchanged.
    static std::expected<DebouncedVad, VadError> create(VadBackend backend,
                                                        const VadEnvironment & environment);

    VadFrameResult push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return inner_->frame_size(); }
    std::expected<bool, VadError> is_voice(std::span<const float> frame) override;
    void set_hangover(std::size_t frames) override { hangover_frames_ = frames; }
    std::optional<VadStats> stats() const override;
    void reset() override;
    std::expected<std::vector<float>, VadError> probabilities(std::span<const float> samples) override;

    std::size_t pre_roll_frames() const { return pre_roll_frames_; }
    std::size_t hangover_frames() const { return hangover_frames_; }
    std::size_t onset_frames() const { return onset_frames_; }

private:
    struct PendingFrame {
        std::vector<float> samples;
        bool emitted = false;
        bool speech = false;
    };

    explicit DebouncedVad(std::unique_ptr<VoiceActivityDetector> inner);

    std::deque<PendingFrame> pending_;
    std::vector<float> output_;
    std::unique_ptr<VoiceActivityDetector> inner_;
    std::size_t pre_roll_frames_ = 0;
    std::size_t hangover_frames_ = 0;
    std::size_t onset_frames_ = 0;
    std::size_t hangover_counter_ = 0;
    std::size_t onset_counter_ = 0;
    bool in_speech_ = false;
};

} // namespace sonvera::audio_toolkit
