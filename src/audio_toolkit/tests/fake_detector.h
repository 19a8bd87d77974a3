/*
 * Stands in for a real voice detector by numbering the frames it receives and asking two callbacks
 * about each number. The frame counter is shared by single-frame and batch calls, so mixing them
 * continues one script, and reset() starts it again from 0. The sample values are not examined,
 * only their count. The public counters let a test see how often the detector was reset and how
 * many frames the batch call scored.
 */
#pragma once

#include "audio_toolkit/vad/voice_activity_detector.h"

#include <fmt/format.h>

#include <functional>

namespace sonvera::audio_toolkit::testing {

// A backend whose verdicts are scripted: frame i is speech when `speech(i)` says so; `fail(i)` makes
// frame i an error. Probabilities are 0.9 for speech and 0.1 otherwise, frame by frame.
class FakeDetector final : public VoiceActivityDetector {
public:
    FakeDetector(std::size_t frame_size, std::function<bool(std::size_t)> speech,
                 std::function<bool(std::size_t)> fail = {})
        : frame_size_(frame_size), speech_(std::move(speech)), fail_(std::move(fail)) {}

    // Goes through is_voice, so one push uses one frame number. Silence gives an empty optional,
    // and speech gives a view of the caller's own samples, valid only as long as that memory is.
    VadFrameResult push_frame(std::span<const float> frame) override {
        auto voice = is_voice(frame);
        if (!voice)
            return std::unexpected(voice.error());
        if (!*voice)
            return std::optional<std::span<const float>>{};
        return std::optional<std::span<const float>>{frame};
    }
    std::size_t frame_size() const override { return frame_size_; }
    std::expected<bool, VadError> is_voice(std::span<const float> frame) override {
        // The number is taken before the checks, so a frame of the wrong size or a scripted
        // failure still uses it up: after an error at frame 2 the next call asks about frame 3.
        const std::size_t index = next_frame_++;
        if (frame.size() != frame_size_)
            return std::unexpected(fmt::format("expected {} samples, got {}", frame_size_, frame.size()));
        if (fail_ && fail_(index))
            return std::unexpected(fmt::format("fake failure at frame {}", index));
        return speech_(index);
    }
    void reset() override {
        next_frame_ = 0;
        ++resets;
    }
    std::expected<std::vector<float>, VadError> probabilities(std::span<const float> samples) override {
        // The length is checked before a frame number is taken, so a rejected batch leaves the
        // script where it was.
        if (samples.size() % frame_size_ != 0)
            return std::unexpected(
                fmt::format("expected whole {}-sample frames, got {} samples", frame_size_, samples.size()));
        std::vector<float> result;
        for (std::size_t i = 0; i < samples.size() / frame_size_; ++i) {
            const std::size_t index = next_frame_++;
            // A failure midway drops the probabilities gathered so far and leaves frames_scored
            // unchanged, but the frame numbers stay used.
            if (fail_ && fail_(index))
                return std::unexpected(fmt::format("fake failure at frame {}", index));
            result.push_back(speech_(index) ? 0.9f : 0.1f);
        }
        frames_scored += result.size();
        return result;
    }

    std::size_t resets = 0;
    std::size_t frames_scored = 0;

private:
    std::size_t frame_size_;
    std::function<bool(std::size_t)> speech_;
    std::function<bool(std::size_t)> fail_;
    std::size_t next_frame_ = 0;
};

} // namespace sonvera::audio_toolkit::testing
