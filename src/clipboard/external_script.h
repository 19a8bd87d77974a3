#pragma once
// The external paste script: a program of the user's that inserts the text itself. It runs only from an
// absolute path to a regular executable file, with the text as its only argument and no shell, its
// standard input, output and errors on the null device, and a time limit after which it is killed with
// its process group.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace sonvera::clipboard {

inline constexpr std::chrono::seconds external_script_time_limit{30};

// Errors: "Failed to execute external script '{}': {}" (refused path, a text too long for one argument,
// or the system's error),
// "External script '{}' failed with exit code {:?}" (Some(n) or None after a signal), and
// "External script '{}' did not finish within {} s".
std::expected<void, std::string> run_external_script(const std::string & path, std::string_view text,
                                                     std::chrono::milliseconds time_limit);

} // namespace sonvera::clipboard
