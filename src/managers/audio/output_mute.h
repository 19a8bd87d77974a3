#pragma once

// Muting the system output while recording: the default PulseAudio sink's mute switch.

#include <functional>
#include <optional>

namespace sonvera::audio {

struct OutputMuteControl {
    // Whether the output is muted now; none when that cannot be read.
    std::function<std::optional<bool>()> query;
    // Sets the mute switch; failures are ignored.
    std::function<void(bool muted)> set;
};

// The default sink through pactl.
OutputMuteControl pulse_output_mute();

} // namespace sonvera::audio
