#pragma once

#include "json/error.h"
#include "json/value.h"

#include <expected>
#include <string>

namespace sonvera::json {

enum class KeyOrder {
    as_built, // members in the order they were added (declaration order of a record)
    by_name,  // members sorted by name in ascending byte order, in every object
};

enum class Layout {
    compact, // no whitespace at all
    pretty,  // two-space indentation, one member or element per line
};

struct WriteOptions {
    KeyOrder key_order = KeyOrder::as_built;
    Layout layout = Layout::compact;
};

// Writes the value as JSON text. Floats are the shortest text that reads back to the same value (a
// float32 from the float itself), whole ones with ".0"; NaN and infinities become null. Strings are
// escaped as JSON requires and otherwise written as UTF-8; a string that is not valid UTF-8 fails.
std::expected<std::string, Error> write(const Value & value, const WriteOptions & options = {});

// A string as a JSON string literal, quotes included; fails on invalid UTF-8.
std::expected<std::string, Error> quote(std::string_view text);

} // namespace sonvera::json
