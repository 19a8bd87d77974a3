/*
 * Opens history connections and moves their checkpoints off the committing thread. Each connection
 * reports the log's length to a callback, which starts a detached thread once the log is long
 * enough; the shared flag lets one such thread run at a time.
 */
#include "managers/history/history_connection.h"

#include "managers/history/history_log.h"

#include <system_error>
#include <thread>

namespace sonvera::history {
namespace {

void checkpoint_in_background(const std::filesystem::path & db_path,
                              const std::shared_ptr<std::atomic<bool>> & running) {
    // exchange answers the former value, so of several commits arriving together only the one that
    // saw false goes on.
    if (running->exchange(true))
        return;
    try {
        std::thread([db_path, running] {
            if (auto db = sqlite::Connection::open(db_path, {.busy_timeout_ms = 5000})) {
                if (auto done = db->checkpoint_passive(); !done)
                    history_log().debug("History checkpoint did not finish: {}", done.error().message);
            }
            // Reached whether or not the checkpoint succeeded; `db` lives only in the if above, so
            // its connection is already closed.
            running->store(false);
        }).detach();
    } catch (const std::system_error &) {
        running->store(false); // the next commit tries again
    }
}

} // namespace

std::expected<sqlite::Connection, std::string>
open_history_connection(const std::filesystem::path & db_path,
                        const std::shared_ptr<std::atomic<bool>> & checkpoint_running) {
    auto db = sqlite::Connection::open(db_path, {.busy_timeout_ms = 5000});
    if (!db)
        return std::unexpected(db.error().message);
    if (auto set = db->execute_batch("PRAGMA synchronous = NORMAL"); !set)
        return std::unexpected(set.error().message);
    // The path and the flag are captured by value because the callback outlives this call.
    db->take_over_checkpoints([db_path, checkpoint_running](int frames) {
        if (frames >= checkpoint_frames)
            checkpoint_in_background(db_path, checkpoint_running);
    });
    return std::move(*db);
}

} // namespace sonvera::history
