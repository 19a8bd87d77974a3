/*
 * Keeps one prepared INSERT ready between calls and checks before each use that it still writes to
 * the file now at the path. Both open and insert take the mutex and go through open_locked, which
 * returns at once while the held statement is usable and otherwise rebuilds the connection, the
 * statement and the file's identity. A failed insert drops both, so the next call starts from a
 * new connection.
 */
#include "managers/history/entry_store.h"

#include "managers/history/history_connection.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sonvera::history {

void EntryStore::open() {
    std::lock_guard lock(mutex_);
    (void)open_locked();
}

bool EntryStore::still_the_file_at_the_path() const {
    struct stat now {};
    // Writable at the path too: a file made read-only keeps the connection's old descriptor writable,
    // and an entry the history can no longer take must fail as it would on a new connection.
    return ::stat(db_path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_ &&
           ::access(db_path_.c_str(), W_OK) == 0;
}

// Call with mutex_ held. A set insert_ marks the store as usable, so the members are filled only
// after every step has succeeded; a failure part way leaves both empty and the next call starts
// over.
std::expected<void, std::string> EntryStore::open_locked() {
    if (insert_ && still_the_file_at_the_path())
        return {};
    insert_.reset();
    db_.reset();
    auto db = open_history_connection(db_path_, checkpoint_running_);
    if (!db)
        return std::unexpected(db.error());
    auto insert = db->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested, source_name, language, "
        "language_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!insert)
        return std::unexpected(insert.error().message);
    // Read after the open, because opening creates a missing file and only then is there an
    // identity to record.
    struct stat opened {};
    if (::stat(db_path_.c_str(), &opened) != 0)
        return std::unexpected("cannot read " + db_path_.string() + " after opening it");
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    db_ = std::move(*db);
    insert_ = std::move(*insert);
    return {};
}

std::expected<std::int64_t, std::string> EntryStore::insert(const HistoryEntry & entry) {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened)
        return std::unexpected(opened.error());
    auto bound = sqlite::bind_all(
        *insert_, std::string_view(entry.file_name), entry.timestamp, std::int64_t{entry.saved ? 1 : 0},
        std::string_view(entry.title), std::string_view(entry.transcription_text), entry.post_processed_text,
        entry.post_process_prompt, std::int64_t{entry.post_process_requested ? 1 : 0}, entry.source_name,
        entry.language, language_source_text(entry.language_source));
    // A failed bind skips the run and takes the same error path. The result is held in `done`
    // before the reset, which readies the statement for the next entry.
    auto done = bound ? insert_->run() : bound;
    (void)insert_->reset();
    if (!done) {
        std::string error = done.error().message;
        insert_.reset();
        db_.reset();
        return std::unexpected(std::move(error));
    }
    // Still under the lock, so no other insert on this connection can change the row id first.
    return db_->last_insert_rowid();
}

} // namespace sonvera::history
