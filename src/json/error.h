#pragma once

#include "json/value.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sonvera::json {

// One failure of reading or writing JSON. `message` is the bare text (settings errors quote only that);
// `to_string` adds the place in the text when it is known.
struct Error {
    std::string message;
    Position position;

    std::string to_string() const;
    friend bool operator==(const Error &, const Error &) = default;
};

// The error forms, each with one template in error.cpp.
enum class ErrorForm {
    invalid_type,        // invalid type: {found}, expected {expected}
    invalid_value,       // invalid value: {found}, expected {expected}
    unknown_variant,     // unknown variant `{name}`, expected {names}
    missing_field,       // missing field `{name}`
    duplicate_field,     // duplicate field `{name}`
    invalid_length,      // invalid length {n}, expected {expected}
    recursion_limit,     // recursion limit exceeded
    number_out_of_range, // number out of range
    invalid_utf8,        // string is not valid UTF-8
    syntax,              // {description}
    at_position,         // {message} at line {line} column {column}
};

// How an offending value is named in error texts: "null", "boolean `true`", "integer `-5`",
// "floating point `300.0`", "string \"yes\"", "sequence", "map".
std::string describe_unexpected(const Value & found);

// The accepted names of an enumeration: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

Error invalid_type(const Value & found, std::string_view expected);
Error invalid_type(std::string_view found_description, std::string_view expected, Position at = {});
Error invalid_value(const Value & found, std::string_view expected);
Error invalid_value(std::string_view found_description, std::string_view expected, Position at = {});
Error unknown_variant(std::string_view name, std::span<const std::string_view> accepted, Position at = {});
Error missing_field(std::string_view name, Position at = {});
Error duplicate_field(std::string_view name, Position at = {});
Error invalid_length(std::size_t length, std::string_view expected, Position at = {});
Error error_of(ErrorForm form, Position at = {}); // the forms without parts to fill in

} // namespace sonvera::json
