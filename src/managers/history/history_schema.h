#pragma once

#include <expected>
#include <string>

#include "sqlite/connection.h"

namespace sonvera::history {

// Brings an open history database to the current schema: adopts the migration tracking of earlier
// releases, runs the missing migrations and adds the columns that came later.
std::expected<void, std::string> prepare_history_database(sqlite::Connection & db);

} // namespace sonvera::history
