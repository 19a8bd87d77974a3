#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::models {

// Refuses to start a transfer of `needed` more bytes into `folder` when its file system has less room.
// A folder whose file system cannot be asked passes: the write itself reports a full disk.
std::expected<void, std::string> check_free_space(const std::filesystem::path & folder, std::uint64_t needed);

// Whether a transfer's error says the disk is full (the check above, or the system's own "no space"):
// another attempt would only meet the same full disk.
bool is_no_space_error(std::string_view error);

// The most bytes a download may write for a file the catalog lists with `size`: the size itself when the
// catalog publishes the file's digest, else the size is an estimate and gets a margin. None for size 0.
std::optional<std::uint64_t> catalog_size_limit(std::uint64_t size, bool size_is_exact);

} // namespace sonvera::models
