#pragma once

// The memory a JSON text's value tree takes once read, estimated from the text before it is parsed: every
// value (and every member's name) becomes a node of its own, so a text of many short values takes many
// times its size.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sonvera::model_convert {

std::uint64_t json_tree_bytes(std::string_view text);

// Refuses a text whose tree would take more than `budget` bytes; `what` names it in the message.
std::expected<void, std::string> check_json_budget(std::string_view text, std::uint64_t budget,
                                                   std::string_view what);

} // namespace sonvera::model_convert
