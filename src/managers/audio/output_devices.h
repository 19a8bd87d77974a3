#pragma once

// The machine's output devices (PulseAudio sinks) in the order the server reports them.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::audio {

struct OutputDevice {
    std::optional<std::string> name; // what the user sees; none when the server gives no description
    std::string sink;                // the server's name for it, which playback opens
};

std::expected<std::vector<OutputDevice>, std::string> list_output_devices();

} // namespace sonvera::audio
