/*
 * Checks and makes the names of recording files. A stem carries a time, and claim_recording_name
 * turns it into a name by creating the file itself, so finding a free name and taking it are one
 * step even between processes.
 */
#include "managers/history/file_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace sonvera::history {
namespace {

constexpr int max_claim_attempts = 10000;

} // namespace

bool is_bare_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string dictation_recording_stem(std::int64_t seconds) {
    return fmt::format("tarvo-{}", seconds);
}

std::string file_recording_stem(std::int64_t milliseconds) {
    return fmt::format("tarvo-file-{}", milliseconds);
}

std::expected<std::string, std::string> claim_recording_name(const std::filesystem::path & recordings_dir,
                                                             std::string_view stem) {
    for (int suffix = 0; suffix < max_claim_attempts; ++suffix) {
        // With tarvo-1700000000.wav and tarvo-1700000000-1.wav taken, the third pass claims
        // tarvo-1700000000-2.wav.
        std::string name = suffix == 0 ? fmt::format("{}.wav", stem) : fmt::format("{}-{}.wav", stem, suffix);
        const auto path = recordings_dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a taken name is worth another try; a missing folder or a full disk would fail the
        // same way for the next suffix.
        if (errno != EEXIST) {
            return std::unexpected(fmt::format("Failed to create recording {}: {}", path.string(),
                                               std::generic_category().message(errno)));
        }
    }
    return std::unexpected(fmt::format("No free recording name for {}", stem));
}

} // namespace sonvera::history
