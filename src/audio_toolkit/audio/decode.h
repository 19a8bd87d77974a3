#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::audio_toolkit {

struct MediaError {
    std::string message;
    std::string cause; // the underlying system or library error, when there is one

    std::string to_string() const { return cause.empty() ? message : message + ": " + cause; }
};

struct DecodeLimits {
    // Longer files are refused rather than filling memory (3 hours is about 700 MB of samples).
    double max_seconds = 3.0 * 3600.0;
};

// "The file is longer than the 180 minutes that can be transcribed", for every reader of files.
std::string too_long_text(const DecodeLimits & limits = {});

// The first audio track of a local audio or video file as 16 kHz mono 32-bit floats.
std::expected<std::vector<float>, MediaError> decode_media_to_mono(const std::filesystem::path & path,
                                                                   const DecodeLimits & limits = {});

} // namespace sonvera::audio_toolkit
