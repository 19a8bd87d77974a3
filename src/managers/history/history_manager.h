#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "managers/history/entry_store.h"
#include "managers/history/event_emitter.h"
#include "managers/history/history_entry.h"
#include "managers/history/retention_policy.h"
#include "sqlite/connection.h"

namespace sonvera::history {

// Current time in whole seconds since 1970-01-01 UTC; injectable so tests control retention's cutoff.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

struct HistoryManagerOptions {
    std::filesystem::path data_dir; // the application data directory
    EventEmitter emitter;
    UnixClock clock = system_unix_seconds;
};

// The language of a transcript as update_transcription stores it.
struct TranscriptLanguage {
    std::optional<std::string> code;
    std::optional<LanguageSource> source;
};

// A row retention deletes, with its recording.
struct RowToDelete {
    std::int64_t id = 0;
    std::string file_name;
};

// "History entry {id} not found".
std::string history_entry_not_found(std::int64_t id);

// The history: a SQLite file and a folder of recordings in the application data directory. Built
// once; immutable afterwards and shared between threads without a lock: every operation opens its own
// connection, except the store of new entries, which keeps one behind its own lock.
class HistoryManager {
public:
    // Creates the recordings folder when missing and brings the database to the current schema. A
    // database file SQLite cannot read is kept aside (see damaged_database_kept_as) and a new one made.
    static std::expected<HistoryManager, std::string> create(HistoryManagerOptions options);

    // A new connection on the database: read-write, created when missing, busy timeout 5000 ms, commits
    // that do not wait for the disk (see open_history_connection).
    std::expected<sqlite::Connection, std::string> get_connection() const;

    // Stores the entry with a computed title; `id` and any incoming `title` are replaced. Sends "added".
    std::expected<HistoryEntry, std::string> add_entry(HistoryEntry entry) const;
    // Replaces the transcript, the rewrite and the language (both NULL when `language` is absent).
    // Sends "updated".
    std::expected<HistoryEntry, std::string>
    update_transcription(std::int64_t id, const std::string & transcription_text,
                         const std::optional<std::string> & post_processed_text,
                         const std::optional<std::string> & post_process_prompt,
                         const std::optional<TranscriptLanguage> & language) const;
    std::expected<std::optional<HistoryEntry>, std::string> get_entry_by_id(std::int64_t id) const;
    // Reads the columns of HISTORY_ENTRY_COLUMNS by name from the current row.
    static std::expected<HistoryEntry, std::string> map_history_entry(const sqlite::Statement & row);

    // Prunes unsaved dictation entries and their recordings beyond `policy`. Sends no event.
    std::expected<void, std::string> cleanup_old_entries(const RetentionPolicy & policy) const;
    // Deletes each row that is still an unsaved dictation and, only then, its recording. Answers the
    // number of recordings removed.
    std::expected<std::size_t, std::string> delete_rows_and_files(std::span<const RowToDelete> rows) const;

    const std::filesystem::path & recordings_dir() const { return recordings_dir_; }
    const std::filesystem::path & db_path() const { return db_path_; }
    const EventEmitter & emitter() const { return emitter_; }
    std::int64_t now() const { return clock_(); }
    // Where this start kept a damaged database file; none when the file was sound.
    const std::optional<std::filesystem::path> & damaged_database_kept_as() const {
        return damaged_database_kept_as_;
    }

private:
    HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path db_path, EventEmitter emitter,
                   UnixClock clock)
        : recordings_dir_(std::move(recordings_dir)), db_path_(std::move(db_path)),
          emitter_(std::move(emitter)), clock_(std::move(clock)),
          entries_(std::make_shared<EntryStore>(db_path_, checkpoint_running_)) {}

    std::expected<void, std::string> prepare_database() const;

    std::filesystem::path recordings_dir_;
    std::filesystem::path db_path_;
    EventEmitter emitter_;
    UnixClock clock_;
    std::optional<std::filesystem::path> damaged_database_kept_as_;
    std::shared_ptr<std::atomic<bool>> checkpoint_running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<EntryStore> entries_;
};

} // namespace sonvera::history
