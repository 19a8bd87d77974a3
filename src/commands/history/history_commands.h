#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history/history_services.h"
#include "managers/history/history_manager.h"

namespace sonvera::commands {

// The history page's commands. Each answers its result, or the error text the front end receives.

// One page of entries, newest first (descending id).
struct PaginatedHistory {
    std::vector<history::HistoryEntry> entries;
    bool has_more = false; // an older entry exists beyond this page
};

std::string serialize(const PaginatedHistory & page);

// Entries below `cursor` (an id), at most min(limit, 100); every entry when `limit` is absent.
std::expected<PaginatedHistory, std::string> get_history_entries(const history::HistoryManager & manager,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::optional<std::uint64_t> limit);

// Flips the entry's saved flag and sends "toggled".
std::expected<void, std::string> toggle_history_entry_saved(const history::HistoryManager & manager,
                                                            std::int64_t id);

// Cancels the entry's background job, deletes its row and then its recording, sends "deleted".
std::expected<void, std::string> delete_history_entry(const history::HistoryManager & manager,
                                                      const TranscriptionJobsService & jobs, std::int64_t id);

// The full path of a recording named by its bare file name.
std::expected<std::string, std::string> get_audio_file_path(const history::HistoryManager & manager,
                                                            std::string_view file_name);

// Queues a chosen audio file for transcription into a new entry.
std::expected<history::HistoryEntry, std::string> transcribe_file(const TranscriptionJobsService & jobs,
                                                                  const std::string & path);

// Store the setting, then run retention under the stored settings.
std::expected<void, std::string> update_history_limit(const history::HistoryManager & manager,
                                                      const RetentionSettings & settings,
                                                      std::uint64_t limit);
std::expected<void, std::string> update_recording_retention_period(const history::HistoryManager & manager,
                                                                   const RetentionSettings & settings,
                                                                   std::string_view period);

} // namespace sonvera::commands
