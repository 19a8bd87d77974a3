#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace sonvera::models {

// The path's information can be read, following links: a folder passes, a dangling link does not.
bool path_info_readable(const std::filesystem::path & path);
bool is_regular_file_following_links(const std::filesystem::path & path);
// "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code & ec);

} // namespace sonvera::models
