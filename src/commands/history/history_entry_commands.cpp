/*
 * Changes single history entries through SQL on a connection from the manager, resolves recording
 * paths and hands new files to the transcription queue. Failures come back as text; toggling and
 * deleting announce the change through the manager's emitter only once the database step has
 * succeeded. File names are checked to be bare before they are joined to the recordings folder, so
 * a stored or requested name can't lead out of it.
 */
#include "commands/history/history_commands.h"
#include "commands/history/utf8.h"
#include "managers/history/event_emitter.h"
#include "managers/history/file_names.h"
#include "managers/history/history_log.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace sonvera::commands {

using history::history_log;

std::expected<void, std::string> toggle_history_entry_saved(const history::HistoryManager & manager,
                                                            std::int64_t id) {
    auto db = manager.get_connection();
    if (!db)
        return std::unexpected(db.error());
    // One statement, so two toggles at once cannot both write the same flag.
    auto toggle = db->prepare(
        "UPDATE transcription_history SET saved = CASE WHEN saved = 0 THEN 1 ELSE 0 END WHERE id = ?1 "
        "RETURNING saved");
    if (!toggle)
        return std::unexpected(toggle.error().message);
    if (auto bound = toggle->bind(1, id); !bound)
        return std::unexpected(bound.error().message);
    auto row = toggle->step();
    if (!row)
        return std::unexpected(row.error().message);
    // No row means that no entry has this id, which is an error here, unlike in
    // delete_history_entry.
    if (!*row)
        return std::unexpected(std::string(sqlite::no_rows_message));
    auto saved = toggle->int64_at(0);
    if (!saved)
        return std::unexpected(saved.error().message);
    // The flag is read before this step because the row's columns are gone after it. Stepping past
    // the row finishes the statement, and SQLite commits an autocommit change only then.
    if (auto done = toggle->step(); !done)
        return std::unexpected(done.error().message);

    history_log().debug("Toggled saved status for entry {}: {}", id, *saved != 0);
    history::emit_history_update_or_log(manager.emitter(), history::EntryToggled{id});
    return {};
}

std::expected<void, std::string> delete_history_entry(const history::HistoryManager & manager,
                                                      const TranscriptionJobsService & jobs,
                                                      std::int64_t id) {
    // The job is cancelled before anything is removed. The hook is optional, and an empty one is
    // skipped.
    if (jobs.cancel_entry)
        jobs.cancel_entry(id);

    auto db = manager.get_connection();
    if (!db)
        return std::unexpected(db.error());
    // Read before the DELETE, since the file name is lost with the row. An unknown id gives an
    // empty optional, not an error: nothing is removed, yet the command succeeds and still sends
    // the event.
    auto entry = manager.get_entry_by_id(id);
    if (!entry)
        return std::unexpected(entry.error());

    auto remove_row = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!remove_row)
        return std::unexpected(remove_row.error().message);
    if (auto bound = remove_row->bind(1, id); !bound)
        return std::unexpected(bound.error().message);
    if (auto done = remove_row->run(); !done)
        return std::unexpected(done.error().message);

    // The recording goes only once its row has: a failed delete never leaves an entry without audio.
    if (*entry && db->changes() > 0 && !(*entry)->file_name.empty()) {
        const auto & file_name = (*entry)->file_name;
        if (!history::is_bare_file_name(file_name)) {
            history_log().warn("Not removing the recording of entry {}: its file name is not a bare name",
                               id);
        } else {
            const auto path = manager.recordings_dir() / file_name;
            std::error_code ec;
            // From here on problems are at most logged. The row is already deleted, so a file that
            // can't be removed doesn't fail the command.
            if (std::filesystem::exists(path, ec)) {
                std::filesystem::remove(path, ec);
                if (ec)
                    history_log().error("Failed to delete audio file {}: {}", file_name, ec.message());
            }
        }
    }

    history_log().debug("Deleted history entry with id: {}", id);
    history::emit_history_update_or_log(manager.emitter(), history::EntryDeleted{id});
    return {};
}

std::expected<std::string, std::string> get_audio_file_path(const history::HistoryManager & manager,
                                                            std::string_view file_name) {
    if (!history::is_bare_file_name(file_name))
        return std::unexpected(std::string("Invalid file path"));
    auto path = (manager.recordings_dir() / file_name).string();
    // Checks the whole joined path, so a recordings folder whose own name isn't valid UTF-8 is
    // refused too. The file needn't exist.
    if (!is_valid_utf8(path))
        return std::unexpected(std::string("Invalid file path"));
    return path;
}

std::expected<history::HistoryEntry, std::string> transcribe_file(const TranscriptionJobsService & jobs,
                                                                  const std::string & path) {
    // An empty std::function would throw when called, so a service without a queue gets its own
    // error text.
    if (!jobs.queue_file)
        return std::unexpected(std::string("Failed to read the file: no transcription queue"));
    try {
        // An error that queue_file returns passes through unchanged; only exceptions get the
        // "Failed to read the file" prefix.
        return jobs.queue_file(path);
    } catch (const std::exception & failure) {
        return std::unexpected(fmt::format("Failed to read the file: {}", failure.what()));
    } catch (...) {
        return std::unexpected(std::string("Failed to read the file: unknown failure"));
    }
}

} // namespace sonvera::commands
