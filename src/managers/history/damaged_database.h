#pragma once
// A history database file that SQLite cannot read is never deleted: it is kept beside under a name
// that says so, and the history starts again with a new file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace sonvera::history {

// Whether the file at `db_path` is damaged (not a database, or failing SQLite's quick check). False
// for a sound file and for failures that say nothing about the file itself (busy, no permission).
bool database_is_damaged(const std::filesystem::path & db_path);

// Moves the database and its journal files to "<name>.damaged-<UTC time>" (with a counter when that is
// taken). Answers the new path of the database.
std::expected<std::filesystem::path, std::string>
keep_damaged_database(const std::filesystem::path & db_path);

} // namespace sonvera::history
