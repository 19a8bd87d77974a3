#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace sonvera::models {

// Refuses to start a transfer of `needed` more bytes into `folder` when its file system has less room.
// A folder whose file system cannot be asked passes: the write itself reports a full disk.
std::expected<void, std::string> check_free_space(const std::filesystem::path & folder, std::uint64_t needed);

// The most bytes a download may write for a file the catalog lists with `size`: the size itself when the
// catalog publishes the file's digest, else the size is an estimate and gets a margin. None for size 0.
std::optional<std::uint64_t> catalog_size_limit(std::uint64_t size, bool size_is_exact);

} // namespace sonvera::models
