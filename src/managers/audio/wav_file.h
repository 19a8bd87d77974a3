#pragma once

// Reading the WAV files the feedback sounds come in: PCM of 8, 16, 24 or 32 bits, or 32-bit float.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::audio {

struct WavSound {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples; // interleaved, in [-1, 1]
};

std::expected<WavSound, std::string> read_wav_file(const std::filesystem::path & path);

} // namespace sonvera::audio
