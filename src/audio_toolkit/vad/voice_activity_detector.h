#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvera::audio_toolkit {

// Gate state of a debounced detector, for diagnostics.
struct VadStats {
    std::size_t withheld_frames = 0;
    std::size_t withheld_speech = 0;
    std::size_t onset_counter = 0;
    std::size_t hangover_counter = 0;
    bool in_speech = false;
};

using VadError = std::string;

// Samples to keep for one frame; the span is borrowed until the detector's next call.
using VadFrameResult = std::expected<std::optional<std::span<const float>>, VadError>;

// One detector, one user at a time; it may move between threads but is never shared.
class VoiceActivityDetector {
public:
    virtual ~VoiceActivityDetector() = default;

    virtual VadFrameResult push_frame(std::span<const float> frame) = 0;
    virtual std::size_t frame_size() const = 0;
    virtual std::expected<bool, VadError> is_voice(std::span<const float> frame) = 0;
    // Only the debounced gate has a hangover; backends ignore it.
    virtual void set_hangover(std::size_t) {}
    // Only the debounced gate has stats; backends give none.
    virtual std::optional<VadStats> stats() const { return std::nullopt; }
    virtual void reset() = 0;
    // One speech probability per frame of a whole number of frames (backends only).
    virtual std::expected<std::vector<float>, VadError> probabilities(std::span<const float> samples) = 0;
};

} // namespace sonvera::audio_toolkit
