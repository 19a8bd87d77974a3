#pragma once

#include "json/error.h"
#include "json/value.h"

#include <cstddef>
#include <expected>
#include <string_view>

namespace sonvera::json {

struct ReadOptions {
    // The most arrays and objects that may be open inside each other; one more fails with
    // "recursion limit exceeded".
    std::size_t max_nesting = 127;
};

// Reads one JSON text strictly: UTF-8, one value, nothing but space, tab, line feed and carriage return
// after it. Integers are told from floats as the text wrote them ("300" unsigned, "-3" signed, "300.0" and
// "3e2" float; an integer beyond 64 bits is a float). Objects keep repeated member names. Every value
// and member name carries its line and column; errors carry the line and column where they arose.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions & options = {});

} // namespace sonvera::json
