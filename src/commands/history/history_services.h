#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "managers/history/history_entry.h"
#include "managers/history/retention_policy.h"

namespace sonvera::commands {

// The two retention settings as the history commands reach them.
struct RetentionSettings {
    // The current values, loaded afresh.
    std::function<history::RetentionPolicy()> read;
    // One read-modify-write of the stored settings; fails when the save fails.
    std::function<std::expected<void, std::string>(
        const std::function<void(history::RetentionPolicy &)> & change)>
        update;
};

// The background transcription queue of history entries.
struct TranscriptionJobsService {
    // Converts the chosen file into a recording, adds its entry and queues its transcription. Blocking.
    std::function<std::expected<history::HistoryEntry, std::string>(const std::string & path)> queue_file;
    // Drops the entry's queued jobs and cancels its running one. Never fails.
    std::function<void(std::int64_t id)> cancel_entry;
};

} // namespace sonvera::commands
