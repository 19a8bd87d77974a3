#pragma once

#include <expected>
#include <string>

namespace sonvera::sqlite {

// An SQLite failure: the extended result code and SQLite's own message (or the layer's, for
// failures SQLite does not report itself, such as a missing column).
struct Error {
    int code = 0;
    std::string message;
};

template <typename T> using Result = std::expected<T, Error>;

// The layer's own error when a query that must answer a row answers none.
inline constexpr const char * no_rows_message = "Query returned no rows";

} // namespace sonvera::sqlite
