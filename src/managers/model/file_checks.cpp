/*
 * Answers questions about paths through the error_code forms of std::filesystem, so a missing or
 * unreadable path gives false instead of an exception, and turns error codes into text.
 */
#include "managers/model/file_checks.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sonvera::models {

bool path_info_readable(const fs::path & path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

bool is_regular_file_following_links(const fs::path & path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

std::string io_error_text(const std::error_code & ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

} // namespace sonvera::models
