#pragma once

// A history recording as a job reads it: a 16-bit PCM WAV file, each sample divided by 32767.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::transcription_jobs {

std::expected<std::vector<float>, std::string> read_recording(const std::filesystem::path & path);

} // namespace sonvera::transcription_jobs
