#pragma once
// What the conversion child tells its parent on standard output, one line each:
// "progress <done> <total>", then "done" or "error <text>".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sonvera::convert_child {

struct ProgressMessage {
    std::size_t done = 0, total = 0;
};
struct DoneMessage {};
struct ErrorMessage {
    std::string text;
};
using ChildMessage = std::variant<ProgressMessage, DoneMessage, ErrorMessage>;

// The line for `message`, newline included; line breaks inside an error text become spaces.
std::string encode_message(const ChildMessage & message);

// One line without its newline; nothing when it is not one of ours.
std::optional<ChildMessage> decode_message(std::string_view line);

} // namespace sonvera::convert_child
