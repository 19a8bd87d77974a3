#include "model_convert/json_budget.h"

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// A node and its share of the vector that holds it (which grows by doubling), or a member with its name.
constexpr std::uint64_t bytes_per_node = 96;

} // namespace

std::uint64_t json_tree_bytes(std::string_view text) {
    std::uint64_t nodes = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':' || c == '[' || c == '{') {
            ++nodes;
        }
    }
    return text.size() + nodes * bytes_per_node;
}

std::expected<void, std::string> check_json_budget(std::string_view text, std::uint64_t budget,
                                                   std::string_view what) {
    if (json_tree_bytes(text) > budget)
        return std::unexpected(fmt::format("{} holds more values than the {} MiB it may take in memory allow",
                                           what, budget >> 20));
    return {};
}

} // namespace sonvera::model_convert
