#pragma once

// The executable as it was when the application started, so that no worker is started from a file that
// was replaced or moved while the application ran.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace sonvera::engine_supervisor {

struct ExecutableIdentity {
    std::string path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
};

inline constexpr std::string_view executable_replaced_text =
    "Sonvera was updated or moved while it was running; restart Sonvera";

// The identity of the file at `path` now, or the system's text.
std::expected<ExecutableIdentity, std::string> identify_executable(const std::string & path);

// The running executable's identity, read on the first call and kept for the life of the process;
// nothing (after a warning) when it cannot be read.
const std::optional<ExecutableIdentity> & current_exe_identity();

// Success when the file at the identity's path is still the same file.
std::expected<void, std::string> check_executable_unchanged(const ExecutableIdentity & identity);

} // namespace sonvera::engine_supervisor
