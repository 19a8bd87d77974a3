#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sonvera::sqlite {

// One prepared statement. Parameters are bound by their 1-based index; columns of the current row
// are read by name, with the stored type checked, so a mapping fails cleanly instead of coercing.
class Statement {
public:
    Statement(sqlite3 * db, sqlite3_stmt * stmt) noexcept : db_(db), stmt_(stmt) {}
    Statement(Statement && other) noexcept;
    Statement & operator=(Statement && other) noexcept;
    Statement(const Statement &) = delete;
    Statement & operator=(const Statement &) = delete;
    ~Statement();

    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, std::string_view value);
    Result<void> bind(int index, const std::optional<std::string> & value);
    Result<void> bind_null(int index);

    // Advances to the next row: true when a row is available, false when the statement is done.
    Result<bool> step();
    // Runs a statement that answers no rows.
    Result<void> run();
    Result<void> reset();

    // Reading the current row by column name.
    Result<std::int64_t> get_int64(std::string_view column) const;
    Result<bool> get_bool(std::string_view column) const;
    Result<std::string> get_text(std::string_view column) const;
    Result<std::optional<std::string>> get_optional_text(std::string_view column) const;

    // Reading the current row by 0-based position, for statements whose column list is fixed.
    Result<std::int64_t> int64_at(int index) const;
    Result<std::string> text_at(int index) const;

private:
    Result<int> column_index(std::string_view column) const;
    Error error() const;

    sqlite3 * db_ = nullptr;
    sqlite3_stmt * stmt_ = nullptr;
};

// Binds ?1.. in order; stops at the first failure.
template <typename... Values> Result<void> bind_all(Statement & statement, const Values &... values) {
    Result<void> result;
    int index = 0;
    ((result = result ? statement.bind(++index, values) : result), ...);
    return result;
}

} // namespace sonvera::sqlite
