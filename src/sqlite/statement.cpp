/*
 * Wraps one prepared SQLite statement: bind parameters, step to a row, read its columns, reset to
 * run again. SQLite result codes become `Error` values, read from the connection right after the
 * failing call. The readers check the column's position or name first, then its stored type, and
 * convert nothing, so a wrong column or type comes back as an error in the layer's own wording.
 */
#include "sqlite/statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace sonvera::sqlite {
namespace {

const char * type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// For a REAL value in the fourth column, named `real`, the message is "Invalid column type Real at
// index: 3, name: real".
Error wrong_type(int index, std::string_view column, int found) {
    return Error{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                              type_name(found), index, column)};
}

Error index_out_of_range(int index) {
    return Error{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)};
}

// The text is fetched before its length because sqlite3_column_bytes counts the bytes of the form
// last asked for. Building the string from that length keeps embedded NUL characters, which a
// plain C string copy would cut at.
std::string column_text(sqlite3_stmt * stmt, int index) {
    const auto * bytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt, index));
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

} // namespace

// The source is left with null handles, so the statement has one owner and is finalized once.
Statement::Statement(Statement && other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement & Statement::operator=(Statement && other) noexcept {
    // Without this check a self-move would finalize the statement and then keep the dead handle.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    // Finalizing a null handle does nothing, so a moved-from statement may be destroyed.
    sqlite3_finalize(stmt_);
}

// SQLite keeps the last error per connection, so this must run before another call on the same
// connection replaces it.
Error Statement::error() const {
    return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return std::unexpected(error());
    }
    return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string> & value) {
    // The explicit string_view picks the overload: a std::string converts equally well to
    // string_view and to optional, and the call would be ambiguous.
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

Result<bool> Statement::step() {
    switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    // Every other code is a failure here, SQLITE_BUSY included; nothing is retried.
    default:
        return std::unexpected(error());
    }
}

// One step is enough, since a statement without rows runs to its end in its first step.
Result<void> Statement::run() {
    auto stepped = step();
    if (!stepped)
        return std::unexpected(stepped.error());
    return {};
}

Result<void> Statement::reset() {
    // SQLite repeats the failure of the preceding step here, so resetting after a failed step also
    // answers an error. Bound values survive a reset.
    if (sqlite3_reset(stmt_) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// Compares names exactly, case included, and answers the first match when two columns share a
// name.
Result<int> Statement::column_index(std::string_view column) const {
    const int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char * name = sqlite3_column_name(stmt_, i);
        if (name && column == name)
            return i;
    }
    return std::unexpected(Error{SQLITE_RANGE, fmt::format("Invalid column name: {}", column)});
}

Result<std::int64_t> Statement::get_int64(std::string_view column) const {
    auto index = column_index(column);
    if (!index)
        return std::unexpected(index.error());
    // The type is read before the value, because SQLite's type answer is no longer defined once a
    // value has been converted.
    const int type = sqlite3_column_type(stmt_, *index);
    if (type != SQLITE_INTEGER)
        return std::unexpected(wrong_type(*index, column, type));
    return sqlite3_column_int64(stmt_, *index);
}

Result<bool> Statement::get_bool(std::string_view column) const {
    auto value = get_int64(column);
    if (!value)
        return std::unexpected(value.error());
    // SQLite has no boolean type: 0 is false and any other integer, such as 2, is true.
    return *value != 0;
}

Result<std::string> Statement::get_text(std::string_view column) const {
    auto index = column_index(column);
    if (!index)
        return std::unexpected(index.error());
    const int type = sqlite3_column_type(stmt_, *index);
    if (type != SQLITE_TEXT)
        return std::unexpected(wrong_type(*index, column, type));
    return column_text(stmt_, *index);
}

Result<std::optional<std::string>> Statement::get_optional_text(std::string_view column) const {
    auto index = column_index(column);
    if (!index)
        return std::unexpected(index.error());
    const int type = sqlite3_column_type(stmt_, *index);
    // NULL is sorted out ahead of the type check, which would otherwise report it as a mismatch,
    // as get_text does.
    if (type == SQLITE_NULL)
        return std::optional<std::string>{};
    if (type != SQLITE_TEXT)
        return std::unexpected(wrong_type(*index, column, type));
    return column_text(stmt_, *index);
}

Result<std::int64_t> Statement::int64_at(int index) const {
    // SQLite leaves reads outside the column range undefined, so the position is checked first.
    // The readers by name get theirs from column_index, which stays in range.
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        return std::unexpected(index_out_of_range(index));
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_INTEGER)
        return std::unexpected(wrong_type(index, sqlite3_column_name(stmt_, index), type));
    return sqlite3_column_int64(stmt_, index);
}

Result<std::string> Statement::text_at(int index) const {
    if (index < 0 || index >= sqlite3_column_count(stmt_))
        return std::unexpected(index_out_of_range(index));
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_TEXT)
        return std::unexpected(wrong_type(index, sqlite3_column_name(stmt_, index), type));
    return column_text(stmt_, index);
}

} // namespace sonvera::sqlite
