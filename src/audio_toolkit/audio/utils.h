#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace sonvera::audio_toolkit {

// Stores 16 kHz mono samples as a 16-bit PCM WAV file.
std::expected<void, std::string> write_wav_samples(const std::filesystem::path & path,
                                                   std::span<const float> samples);

} // namespace sonvera::audio_toolkit
