#pragma once

#include "managers/model/download/progress.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace sonvera::models {

// The SHA-256 of a file as lowercase hexadecimal, read with one 64 KiB buffer.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path & path);

// Hashes the file and compares it with the expected digest byte for byte; a file that fails is removed.
// No expected digest: success without opening the file.
std::expected<void, std::string> verify_download(const std::filesystem::path & path,
                                                 const std::optional<std::string> & expected_sha256,
                                                 const std::string & model_id);

// The check with its events: "started" first, "completed" only on success.
std::expected<void, std::string> run_verification(const std::filesystem::path & path,
                                                  const std::optional<std::string> & expected_sha256,
                                                  const std::string & model_id,
                                                  const DownloadEventSink & sink);

} // namespace sonvera::models
