#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonvera::history {

// A name that stays inside the folder it is joined to: not empty, not "." or "..", no separator, no NUL.
bool is_bare_file_name(std::string_view name);

// Stems of the recordings: a dictation at `seconds`, a transcribed file at `milliseconds`.
std::string dictation_recording_stem(std::int64_t seconds);
std::string file_recording_stem(std::int64_t milliseconds);

// Claims a new recording name in `recordings_dir` by creating the file exclusively: "{stem}.wav",
// else "{stem}-1.wav", "{stem}-2.wav", ... so two recordings of the same second never share a file.
// Returns the bare name; the caller then writes the recording over the empty file.
std::expected<std::string, std::string> claim_recording_name(const std::filesystem::path & recordings_dir,
                                                             std::string_view stem);

} // namespace sonvera::history
