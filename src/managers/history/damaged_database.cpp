/*
 * Tells whether a database file is damaged and moves a damaged one aside under a new name. The
 * check separates damage from other failures, so a database that is merely busy is not reported.
 * The move takes SQLite's companion files along and returns the new path.
 */
#include "managers/history/damaged_database.h"

#include "sqlite/connection.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <system_error>

namespace sonvera::history {
namespace {

// Extended result codes keep the primary code in the low byte: 267, a form of SQLITE_CORRUPT,
// masks to 11.
bool says_damaged(const sqlite::Error & error) {
    const int primary = error.code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The files SQLite keeps beside a database, which belong with it.
constexpr const char * companions[] = {"-journal", "-wal", "-shm"};

std::filesystem::path with_suffix(std::filesystem::path path, std::string_view suffix) {
    path += std::string(suffix);
    return path;
}

} // namespace

bool database_is_damaged(const std::filesystem::path & db_path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(db_path, ec))
        return false;
    auto db = sqlite::Connection::open(db_path, {.busy_timeout_ms = 5000});
    if (!db)
        return says_damaged(db.error());
    // The argument stops the check at the first problem. A sound database gives a single row
    // reading "ok"; other text, or no row, counts as damage.
    auto check = db->prepare("PRAGMA quick_check(1)");
    if (!check)
        return says_damaged(check.error());
    auto row = check->step();
    if (!row)
        return says_damaged(row.error());
    if (!*row)
        return true;
    auto verdict = check->text_at(0);
    return !verdict || *verdict != "ok";
}

std::expected<std::filesystem::path, std::string>
keep_damaged_database(const std::filesystem::path & db_path) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &utc);
    const std::string stamp = std::string(".damaged-") + when;
    std::error_code ec;
    auto kept = with_suffix(db_path, stamp);
    // A name taken within the same second gets "-2", then "-3". An error also enters the loop, so
    // that it is returned rather than read as a free name.
    for (int n = 2; std::filesystem::exists(kept, ec) || ec; ++n) {
        if (ec)
            return std::unexpected(ec.message());
        kept = with_suffix(db_path, stamp + "-" + std::to_string(n));
    }
    // Journals first: a new database must not pick up the old one's hot journal.
    for (const char * companion : companions) {
        const auto from = with_suffix(db_path, companion);
        if (!std::filesystem::exists(from, ec))
            continue;
        // The suffix goes after the new name, so SQLite still finds these files beside the kept
        // database.
        std::filesystem::rename(from, with_suffix(kept, companion), ec);
        if (ec)
            return std::unexpected("cannot move " + from.string() + ": " + ec.message());
    }
    std::filesystem::rename(db_path, kept, ec);
    if (ec)
        return std::unexpected("cannot move " + db_path.string() + ": " + ec.message());
    return kept;
}

} // namespace sonvera::history
