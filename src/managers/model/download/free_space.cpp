/*
 * Compares the room on a file system with what a download needs, recognises disk-full errors by
 * their text, and derives a byte limit from a listed size.
 */
#include "managers/model/download/free_space.h"

#include <fmt/format.h>
#include <cerrno>
#include <system_error>
#include <sys/statvfs.h>

namespace sonvera::models {

std::expected<void, std::string> check_free_space(const std::filesystem::path & folder,
                                                  std::uint64_t needed) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return {};
    // Counts the blocks open to unprivileged users, in units of the fragment size.
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (available >= needed)
        return {};
    // The need rounds up and the free room down: 1'500'000 against 1'400'000 bytes reads as 2 MB
    // and 1 MB.
    return std::unexpected(
        fmt::format("Not enough free space in {}: the download needs {} MB, {} MB are free", folder.string(),
                    (needed + 999'999) / 1'000'000, available / 1'000'000));
}

bool is_no_space_error(std::string_view error) {
    static const std::string system_text = std::generic_category().message(ENOSPC);
    return error.find("Not enough free space in ") != std::string_view::npos ||
           error.find(system_text) != std::string_view::npos;
}

// An estimate of 100'000'000 bytes gives a limit of 141'777'216.
std::optional<std::uint64_t> catalog_size_limit(std::uint64_t size, bool size_is_exact) {
    if (size == 0)
        return std::nullopt;
    if (size_is_exact)
        return size;
    // Estimated sizes in the catalog are within a few percent of the published files.
    return size + size / 4 + 16 * 1024 * 1024;
}

} // namespace sonvera::models
