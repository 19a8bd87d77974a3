/*
 * Brings the history database to the current schema in three steps that depend on their order.
 * First the version recorded in _sqlx_migrations is copied to user_version, then the numbered
 * migrations run, and last the columns in late_columns are added where absent. The steps share no
 * state but the database itself, and a database that is already current passes through them
 * unchanged. Errors from the probes of the old tracking table count as "nothing to adopt"; other
 * errors stop the work and are returned as text.
 */
#include "managers/history/history_schema.h"

#include "managers/history/history_log.h"
#include "sqlite/migrations.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace sonvera::history {
namespace {

// The order is part of the stored format: user_version tells how far a database has come, and a
// new one ends at 4. Add new statements at the end; moving or removing one would change what the
// recorded numbers mean.
constexpr std::array<const char *, 4> migrations = {
    R"(CREATE TABLE IF NOT EXISTS transcription_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_name TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    saved BOOLEAN NOT NULL DEFAULT 0,
    title TEXT NOT NULL,
    transcription_text TEXT NOT NULL
);)",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

// Added at start-up when missing, outside the numbered migrations.
constexpr std::array<const char *, 3> late_columns = {"source_name", "language", "language_source"};

std::unexpected<std::string> schema_fail(const sqlite::Error & error) {
    return std::unexpected(error.message);
}

// A probe whose failure counts as false.
bool legacy_table_exists(sqlite::Connection & db) {
    auto probe =
        db.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='_sqlx_migrations'");
    if (!probe)
        return false;
    auto row = probe->step();
    if (!row || !*row)
        return false;
    return probe->int64_at(0).value_or(0) != 0;
}

// Highest successful legacy migration; failures and values beyond 32 bits count as 0.
int legacy_version(sqlite::Connection & db) {
    // MAX over no rows is NULL, so COALESCE turns a table without a successful migration into 0.
    auto query = db.prepare("SELECT COALESCE(MAX(version), 0) FROM _sqlx_migrations WHERE success = 1");
    if (!query)
        return 0;
    auto row = query->step();
    if (!row || !*row)
        return 0;
    auto value = query->int64_at(0);
    // Without the range check the cast could wrap to a believable version: 4294967297 would become
    // 1.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*value);
}

// Without this step a database at legacy version 3 would still have user_version 0, and its
// migrations would start over. The CREATE tolerates an existing table, but ADD COLUMN fails on a
// column that is already there.
std::expected<void, std::string> adopt_legacy_tracking(sqlite::Connection & db) {
    if (!legacy_table_exists(db))
        return {};
    auto version = db.user_version();
    if (!version)
        return schema_fail(version.error());
    // A positive user_version means the numbering is already in use, so the old table is not
    // consulted again and cannot set the version back.
    if (*version > 0)
        return {};
    const int legacy = legacy_version(db);
    if (legacy < 1)
        return {};
    history_log().info("Converting the migration tracking of an earlier release (version {})", legacy);
    if (auto set = db.set_user_version(legacy); !set)
        return schema_fail(set.error());
    history_log().info("Migration tracking converted: user_version set to {}", legacy);
    return {};
}

// Looks at the table itself rather than at a version number, so it can run at each start and picks
// up where an interrupted run stopped.
std::expected<void, std::string> add_late_columns(sqlite::Connection & db) {
    for (const char * column : late_columns) {
        auto probe =
            db.prepare("SELECT COUNT(*) > 0 FROM pragma_table_info('transcription_history') WHERE name = ?1");
        if (!probe)
            return schema_fail(probe.error());
        if (auto bound = probe->bind(1, std::string_view(column)); !bound)
            return schema_fail(bound.error());
        auto row = probe->step();
        if (!row)
            return schema_fail(row.error());
        // A missing result row is treated as 0, the same as an absent column.
        auto present = *row ? probe->int64_at(0) : sqlite::Result<std::int64_t>(0);
        if (!present)
            return schema_fail(present.error());
        if (*present != 0)
            continue;
        // The column name is one of our constants, never outside input.
        const std::string alter = fmt::format("ALTER TABLE transcription_history ADD COLUMN {} TEXT", column);
        // A column name cannot be a bound parameter in SQL, hence the formatted statement.
        if (auto added = db.execute_batch(alter.c_str()); !added)
            return schema_fail(added.error());
        history_log().info("Added the {} column to transcription history", column);
    }
    return {};
}

} // namespace

std::expected<void, std::string> prepare_history_database(sqlite::Connection & db) {
    if (auto adopted = adopt_legacy_tracking(db); !adopted)
        return adopted;

    // Read after the adoption, so that the log below reports only the migrations run here and not
    // the jump made by copying the legacy version.
    auto before = db.user_version();
    if (!before)
        return schema_fail(before.error());
    history_log().debug("Database version before migration: {}", *before);

    auto migrated = sqlite::run_migrations(db, migrations);
    if (!migrated)
        return schema_fail(migrated.error());
    // A newer file is no error: the steps below still run on it.
    if (migrated->newer_than_known) {
        history_log().warn("history.db is from a newer version of Tarvo; opening it without migrating");
    }

    // Must follow the migrations, because in a new database the first of them creates the table
    // altered here.
    if (auto added = add_late_columns(db); !added)
        return added;

    auto after = db.user_version();
    if (!after)
        return schema_fail(after.error());
    // Late columns do not change user_version, so adding them alone still ends in the second
    // message.
    if (*after > *before) {
        history_log().info("Database migrated from version {} to {}", *before, *after);
    } else {
        history_log().debug("Database already at latest version {}", *after);
    }
    return {};
}

} // namespace sonvera::history
