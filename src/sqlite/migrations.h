#pragma once

#include <span>
#include <string_view>

#include "sqlite/connection.h"

namespace sonvera::sqlite {

struct MigrationOutcome {
    int version_before = 0;
    int version_after = 0;
    // The file's user_version is above the number of known migrations (written by a newer release);
    // nothing was run.
    bool newer_than_known = false;
};

// Brings the database to the last of `migrations`, tracking progress in `user_version`: migration i
// (0-based) brings the file to version i + 1. Missing steps run in one deferred transaction that also
// sets `user_version`; any failure rolls it all back. A negative version is refused.
Result<MigrationOutcome> run_migrations(Connection & db, std::span<const char * const> migrations);

} // namespace sonvera::sqlite
