#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "sqlite/connection.h"

namespace sonvera::history {

// Frames of the write-ahead log (about 4 MiB) beyond which a commit has the log checkpointed.
inline constexpr int checkpoint_frames = 1000;

// A connection on the history database: busy timeout 5000 ms, and commits that do not wait for the disk.
// In write-ahead-log mode with synchronous NORMAL a killed process loses no committed row and a power
// cut at most the last commits, and neither leaves a damaged file. A commit that leaves the log longer
// than checkpoint_frames has it checkpointed on a thread of its own, so no caller waits for that
// checkpoint's syncs; `checkpoint_running` keeps it to one at a time.
std::expected<sqlite::Connection, std::string>
open_history_connection(const std::filesystem::path & db_path,
                        const std::shared_ptr<std::atomic<bool>> & checkpoint_running);

} // namespace sonvera::history
