#pragma once

// The worker's log output: every record leaves on standard error as lines of
// 0x01, level name, tab, target, tab, message line, so the application can tell them from raw output.

#include <spdlog/common.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace sonvera::worker {

inline constexpr std::string_view worker_log_target = "tarvo_app_lib::engine_supervisor::worker";
inline constexpr const char * log_level_variable = "TARVO_TRANSCRIBE_WORKER_LOG";

// Held while one record's lines are written, and by worker_exit before the process ends.
std::mutex & stderr_lock();

// off, error, warn, info, debug or trace in any letter case; anything else (or nothing) is info.
spdlog::level::level_enum parse_log_level(const char * value);

// Makes the framed standard-error logger the default logger, at `level`.
void install_worker_logger(spdlog::level::level_enum level);

// Ends the process at once with `code`, after any record being written is finished.
[[noreturn]] void worker_exit(int code);

} // namespace sonvera::worker
