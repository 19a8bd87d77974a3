/*
 * Upgrades a database by reading its `user_version`, running the steps above that number in
 * ascending order and storing the new number, with steps and number in one transaction. A version
 * that is negative, already the latest or beyond the known steps returns before the transaction
 * opens, so nothing is written for it.
 */
#include "sqlite/migrations.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace sonvera::sqlite {
namespace {

// Rolls the open transaction back unless it was committed.
class TransactionGuard {
public:
    explicit TransactionGuard(Connection & db) : db_(db) {}
    TransactionGuard(const TransactionGuard &) = delete;
    TransactionGuard & operator=(const TransactionGuard &) = delete;
    ~TransactionGuard() {
        if (!committed_)
            (void)db_.execute_batch("ROLLBACK");
    }
    Result<void> commit() {
        auto done = db_.execute_batch("COMMIT");
        // Set on success alone: a COMMIT that fails can leave the transaction open, and the
        // destructor then rolls it back.
        if (done)
            committed_ = true;
        return done;
    }

private:
    Connection & db_;
    bool committed_ = false;
};

} // namespace

Result<MigrationOutcome> run_migrations(Connection & db, std::span<const char * const> migrations) {
    const int latest = static_cast<int>(migrations.size());
    auto current = db.user_version();
    if (!current)
        return std::unexpected(current.error());

    MigrationOutcome outcome{*current, *current, false};
    if (*current < 0) {
        return std::unexpected(Error{SQLITE_ERROR, fmt::format("Invalid schema version {}", *current)});
    }
    if (*current > latest) {
        outcome.newer_than_known = true;
        return outcome;
    }
    if (*current == latest)
        return outcome;

    if (auto begun = db.execute_batch("BEGIN DEFERRED"); !begun)
        return std::unexpected(begun.error());
    // Made after BEGIN has succeeded, so a failed BEGIN is not followed by a ROLLBACK. Each early
    // return below rolls back through it.
    TransactionGuard transaction(db);
    for (int version = *current + 1; version <= latest; ++version) {
        // A file at version 1 with three migrations runs indexes 1 and 2.
        if (auto done = db.execute_batch(migrations[static_cast<std::size_t>(version - 1)]); !done) {
            return std::unexpected(done.error());
        }
    }
    if (auto set = db.set_user_version(latest); !set)
        return std::unexpected(set.error());
    if (auto committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    outcome.version_after = latest;
    return outcome;
}

} // namespace sonvera::sqlite
