#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonvera::models {

// The id git gives a file's bytes: SHA-1 of "blob <size>\0" and the bytes, as 40 lowercase hexadecimal
// characters. The hub names a small file kept in git (not in large-file storage) by it.
std::string git_blob_sha1(std::string_view bytes);

// The same for a file of at most `size_limit` bytes, read whole.
std::expected<std::string, std::string> git_blob_sha1_of_file(const std::filesystem::path & path,
                                                              std::uint64_t size_limit);

} // namespace sonvera::models
