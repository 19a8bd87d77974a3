#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "managers/history/history_entry.h"
#include "sqlite/connection.h"

namespace sonvera::history {

// Stores new entries on one connection kept open, its insert prepared once. A dictation's text waits for
// this store, so it opens no connection, reads no schema and, in write-ahead-log mode, waits for no sync
// of the disk. Kept open, it also spares the other connections the checkpoint SQLite runs when the last
// connection closes. It opens the file again when the path no longer leads to the file it has open or
// no longer lets it be written (a history removed, replaced or made read-only while the application
// runs), and after a failed insert.
class EntryStore {
public:
    EntryStore(std::filesystem::path db_path, std::shared_ptr<std::atomic<bool>> checkpoint_running)
        : db_path_(std::move(db_path)), checkpoint_running_(std::move(checkpoint_running)) {}

    // Opens the connection now rather than at the first insert; a failure is seen again by that insert.
    void open();
    // Inserts every column of `entry` but its id; answers the new row id.
    std::expected<std::int64_t, std::string> insert(const HistoryEntry & entry);

private:
    std::expected<void, std::string> open_locked();
    bool still_the_file_at_the_path() const;

    std::filesystem::path db_path_;
    std::shared_ptr<std::atomic<bool>> checkpoint_running_;
    std::mutex mutex_;
    // Declared before the statement, so the statement is finalised first.
    std::optional<sqlite::Connection> db_;
    std::optional<sqlite::Statement> insert_;
    // Of the file opened, as stat reports them.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

} // namespace sonvera::history
