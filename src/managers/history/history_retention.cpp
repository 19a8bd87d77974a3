/*
 * Deletes history rows that the retention policy no longer keeps, together with their recordings.
 * cleanup_old_entries picks the rows by count or by age through select_rows and hands them to
 * delete_rows_and_files, which works row by row. Both the selection and the deletion require a row
 * that is not saved and has no source_name. A database error ends the run and is returned as its
 * message text, while trouble with a single recording lets the loop go on.
 */
#include "managers/history/file_names.h"
#include "managers/history/history_log.h"
#include "managers/history/history_manager.h"

#include <system_error>
#include <vector>

namespace sonvera::history {
namespace {

std::unexpected<std::string> retention_fail(const sqlite::Error & error) {
    return std::unexpected(error.message);
}

// Runs a selection of (id, file_name) pairs, binding ?1 to `cutoff` when given.
std::expected<std::vector<RowToDelete>, std::string> select_rows(sqlite::Connection & db, const char * sql,
                                                                 std::optional<std::int64_t> cutoff) {
    auto select = db.prepare(sql);
    if (!select)
        return retention_fail(select.error());
    if (cutoff) {
        if (auto bound = select->bind(1, *cutoff); !bound)
            return retention_fail(bound.error());
    }
    std::vector<RowToDelete> rows;
    for (;;) {
        // step has three outcomes: an error, false once the rows are used up, and true with a row
        // ready to read.
        auto row = select->step();
        if (!row)
            return retention_fail(row.error());
        if (!*row)
            break;
        auto id = select->int64_at(0);
        if (!id)
            return retention_fail(id.error());
        auto file_name = select->text_at(1);
        if (!file_name)
            return retention_fail(file_name.error());
        rows.push_back({*id, std::move(*file_name)});
    }
    return rows;
}

} // namespace

std::expected<void, std::string> HistoryManager::cleanup_old_entries(const RetentionPolicy & policy) const {
    if (policy.period == RetentionPeriod::never)
        return {};

    auto db = get_connection();
    if (!db)
        return std::unexpected(db.error());

    // The limit counts unsaved rows without a source_name only, so saved entries take no place in
    // it.
    if (policy.period == RetentionPeriod::preserve_limit) {
        // Ties on the second keep the later row.
        auto rows = select_rows(*db,
                                "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND "
                                "source_name IS NULL ORDER BY timestamp DESC, id DESC",
                                std::nullopt);
        if (!rows)
            return std::unexpected(rows.error());
        // This check keeps the subspan offset below the row count and the cast to size_t lossless.
        if (rows->size() <= policy.history_limit)
            return {};
        // Rows come newest first, so the tail holds the oldest: with 7 rows and a limit of 5, the
        // last two go. A limit of 0 takes them all.
        const auto beyond_limit = std::span(*rows).subspan(static_cast<std::size_t>(policy.history_limit));
        auto removed = delete_rows_and_files(beyond_limit);
        if (!removed)
            return std::unexpected(removed.error());
        if (*removed > 0)
            history_log().debug("Cleaned up {} old history entries by count", *removed);
        return {};
    }

    const auto max_age = retention_max_age_seconds(policy.period);
    if (!max_age)
        return {};
    // The query compares with a strict less-than, so a row exactly at the cutoff stays. With now()
    // at 1,000,000 and days3 (259,200 s) the cutoff is 740,800: a row stamped 740,799 goes, one
    // stamped 740,800 stays.
    const std::int64_t cutoff = now() - *max_age;
    auto rows = select_rows(*db,
                            "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND "
                            "source_name IS NULL AND timestamp < ?1",
                            cutoff);
    if (!rows)
        return std::unexpected(rows.error());
    auto removed = delete_rows_and_files(*rows);
    if (!removed)
        return std::unexpected(removed.error());
    if (*removed > 0)
        history_log().debug("Cleaned up {} old history entries based on retention period", *removed);
    return {};
}

// Returns the number of recordings removed from disk, not of rows deleted: a row whose file is
// absent or could not be removed adds nothing.
std::expected<std::size_t, std::string>
HistoryManager::delete_rows_and_files(std::span<const RowToDelete> rows) const {
    if (rows.empty())
        return 0;
    auto db = get_connection();
    if (!db)
        return std::unexpected(db.error());
    // The row is checked again: one saved (or turned into something else) since the selection stays.
    auto remove_row =
        db->prepare("DELETE FROM transcription_history WHERE id = ?1 AND saved = 0 AND source_name IS NULL");
    if (!remove_row)
        return retention_fail(remove_row.error());

    std::size_t removed = 0;
    for (const auto & row : rows) {
        // One prepared statement serves the whole loop. SQLite refuses a new binding on a
        // statement that has been stepped and not reset, so the reset comes before the bind.
        if (auto reset = remove_row->reset(); !reset)
            return retention_fail(reset.error());
        if (auto bound = remove_row->bind(1, row.id); !bound)
            return retention_fail(bound.error());
        // An error here leaves the loop at once; recordings removed for earlier rows stay removed.
        if (auto done = remove_row->run(); !done)
            return retention_fail(done.error());
        // A recording goes only with its row.
        // An entry kept without its recording (it could not be written) has no file to remove.
        if (db->changes() == 0 || row.file_name.empty())
            continue;
        // An absolute name would replace recordings_dir_ in the path join below, and one with
        // parent steps could lead out of it. The row is already deleted at this point; only the
        // file is left alone.
        if (!is_bare_file_name(row.file_name)) {
            history_log().warn("Not removing the recording of entry {}: its file name is not a bare name",
                               row.id);
            continue;
        }
        const auto path = recordings_dir_ / row.file_name;
        std::error_code ec;
        // The error_code overload returns false instead of throwing, so a check that fails is
        // passed over just like an absent file.
        if (!std::filesystem::exists(path, ec))
            continue;
        const bool gone = std::filesystem::remove(path, ec);
        if (ec) {
            history_log().error("Failed to delete WAV file {}: {}", path.string(), ec.message());
            continue;
        }
        if (!gone)
            continue; // removed by someone else meanwhile
        history_log().debug("Deleted old WAV file: {}", path.string());
        ++removed;
    }
    return removed;
}

} // namespace sonvera::history
