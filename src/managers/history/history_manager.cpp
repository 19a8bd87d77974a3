/*
 * Builds the history at startup and hands out its connections. HistoryManager::create makes the
 * folder, prepares the database, sets a damaged file aside and tries once more, and opens the
 * entry store last. Each connection comes from open_history_connection with the same flag, so the
 * whole manager runs one background checkpoint at a time.
 */
#include "managers/history/history_manager.h"

#include "managers/history/damaged_database.h"
#include "managers/history/history_connection.h"
#include "managers/history/history_log.h"
#include "managers/history/history_schema.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace sonvera::history {

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string history_entry_not_found(std::int64_t id) {
    return fmt::format("History entry {} not found", id);
}

std::expected<HistoryManager, std::string> HistoryManager::create(HistoryManagerOptions options) {
    auto recordings_dir = options.data_dir / "recordings";
    auto db_path = options.data_dir / "history.db";

    std::error_code ec;
    // Only a path with nothing at it is created; a file standing there is left for later operations.
    if (!std::filesystem::exists(recordings_dir, ec)) {
        std::filesystem::create_directories(recordings_dir, ec);
        if (ec)
            return std::unexpected(ec.message());
        history_log().debug("Created recordings directory: {}", recordings_dir.string());
    }

    history_log().info("Initializing database at {}", db_path.string());
    // A caller can pass an empty function in place of the default, and now() would throw when
    // calling it.
    if (!options.clock)
        options.clock = system_unix_seconds;
    HistoryManager manager(std::move(recordings_dir), std::move(db_path), std::move(options.emitter),
                           std::move(options.clock));
    auto prepared = manager.prepare_database();
    // The damage check runs only after a failure, and a busy or forbidden file does not count as
    // damaged, so it stays in place and the first error is returned. prepare_database has closed
    // its connection by now, so the manager does not hold the file being moved.
    if (!prepared && database_is_damaged(manager.db_path_)) {
        auto kept = keep_damaged_database(manager.db_path_);
        if (!kept)
            return std::unexpected(prepared.error() +
                                   "; keeping the damaged file aside failed: " + kept.error());
        history_log().warn("The history database {} cannot be read ({}); kept it as {} and started a new one",
                           manager.db_path_.string(), prepared.error(), kept->string());
        manager.damaged_database_kept_as_ = std::move(*kept);
        // The path is free again, so this run creates a new file. There is no third try; a second
        // failure is returned below.
        prepared = manager.prepare_database();
    }
    if (!prepared)
        return std::unexpected(prepared.error());
    // Opened only after any move, or the store would hold the file set aside. A failure here does
    // not stop the start.
    manager.entries_->open();
    return manager;
}

// A failed switch to write-ahead logging is only logged; failing to connect or to prepare the
// schema decides the result.
std::expected<void, std::string> HistoryManager::prepare_database() const {
    auto db = get_connection();
    if (!db)
        return std::unexpected(db.error());
    // Kept by the file: commits append to the log instead of syncing a journal and the database. Where
    // the file system cannot share the log's index, the database stays with its rollback journal.
    if (auto set = db->execute_batch("PRAGMA journal_mode = WAL"); !set)
        history_log().warn("The history database keeps its rollback journal: {}", set.error().message);
    return prepare_history_database(*db);
}

std::expected<sqlite::Connection, std::string> HistoryManager::get_connection() const {
    return open_history_connection(db_path_, checkpoint_running_);
}

} // namespace sonvera::history
