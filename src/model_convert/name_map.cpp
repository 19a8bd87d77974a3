/*
 * Renames tensors by matching each source name against patterns and carrying the digits found
 * there into the target pattern. The ignored patterns are tried first, then the rules in their
 * order, and the first match decides. The batch function runs a whole list through this, dropping
 * ignored names and refusing clashes and unclaimed names.
 */
#include "model_convert/name_map.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <set>

namespace sonvera::model_convert {
namespace {

bool is_placeholder(std::string_view pattern, std::size_t at) {
    return at + 2 < pattern.size() && pattern[at] == '{' && pattern[at + 2] == '}' &&
           pattern[at + 1] >= 'a' && pattern[at + 1] <= 'z';
}

// Matches `name` against `pattern`; each placeholder takes one or more digits, as few as leave a match.
bool match(std::string_view pattern, std::string_view name, std::map<char, std::string_view> & bound) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (is_placeholder(pattern, 0)) {
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            ++digits;
            // Bound before the rest is tried, so a longer attempt overwrites a failed shorter one.
            // For "{i}0" against "100", `i` is first "1", which leaves a "0" over, then "10",
            // which matches.
            bound[pattern[1]] = name.substr(0, digits);
            if (match(pattern.substr(3), name.substr(digits), bound)) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && name[0] == pattern[0] && match(pattern.substr(1), name.substr(1), bound);
}

// Puts the bound digits in place of the placeholders. A letter the source pattern did not bind
// stays in the output as written, braces included.
std::string fill(std::string_view pattern, const std::map<char, std::string_view> & bound) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (is_placeholder(pattern, i)) {
            if (auto it = bound.find(pattern[i + 1]); it != bound.end()) {
                out += it->second;
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

} // namespace

NameMap::NameMap(std::vector<NameRule> rules, std::vector<std::string_view> ignored)
    : rules_(std::move(rules)), ignored_(std::move(ignored)) {}

std::expected<std::optional<std::string>, std::string> NameMap::target(std::string_view source) const {
    std::map<char, std::string_view> bound;
    for (std::string_view pattern : ignored_) {
        if (match(pattern, source, bound)) {
            return std::optional<std::string>{};
        }
    }
    for (const auto & rule : rules_) {
        // A rule that failed half-way may have left digits behind, and `fill` must see only those
        // of the rule that matched.
        bound.clear();
        if (match(rule.source, source, bound)) {
            return std::optional(fill(rule.target, bound));
        }
    }
    return std::unexpected(std::string(source));
}

std::expected<std::vector<Renamed>, std::string> rename_all(const NameMap & map,
                                                            const std::vector<std::string> & sources) {
    std::vector<Renamed> out;
    std::vector<std::string> unknown;
    std::set<std::string, std::less<>> taken;
    for (const auto & source : sources) {
        auto name = map.target(source);
        if (!name) {
            unknown.push_back(source);
            continue;
        }
        if (!*name) {
            continue;
        }
        // A clash ends the run at once, while unknown names are gathered so that one message can
        // list them. The set keeps its own copy, so the name can still be moved into `out` below.
        if (!taken.insert(**name).second) {
            return std::unexpected(fmt::format("two source tensors map to {}", **name));
        }
        out.push_back({source, std::move(**name)});
    }
    if (!unknown.empty()) {
        std::ranges::sort(unknown);
        unknown.resize(std::min<std::size_t>(unknown.size(), 20));
        return std::unexpected(
            fmt::format("tensors this converter does not know: {}", fmt::join(unknown, ", ")));
    }
    return out;
}

} // namespace sonvera::model_convert
