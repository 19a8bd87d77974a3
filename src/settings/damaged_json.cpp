#include "settings/damaged_json.h"

#include "json/reader.h"

#include <string>
#include <vector>

namespace sonvera::settings {
namespace {

// Object members are salvaged down to this depth: the store's keys, and the members of their values.
constexpr std::size_t salvaged_depth = 2;

struct Cut {
    std::size_t end;      // the text before this offset is kept
    std::string closers;  // what closes the containers still open there
};

std::string closers_of(const std::string & open) {
    std::string closers;
    for (auto c = open.rbegin(); c != open.rend(); ++c)
        closers += *c == '{' ? '}' : ']';
    return closers;
}

bool only_objects(const std::string & open) {
    return open.find('[') == std::string::npos;
}

// The places where a member of an object within the salvaged depth has just ended, in text order.
std::vector<Cut> member_ends(std::string_view text, bool & ends_inside_string, std::string & open) {
    std::vector<Cut> cuts;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '{':
        case '[':
            open += c;
            break;
        case '}':
        case ']':
            if (open.empty())
                return cuts;
            if (open.size() <= salvaged_depth && only_objects(open))
                cuts.push_back({i, closers_of(open)});
            open.pop_back();
            break;
        case ',':
            if (!open.empty() && open.size() <= salvaged_depth && only_objects(open))
                cuts.push_back({i, closers_of(open)});
            break;
        default:
            break;
        }
    }
    ends_inside_string = in_string;
    return cuts;
}

bool has_members(const json::Value & value) {
    return value.is_object() && !value.as_object().members().empty();
}

} // namespace

std::optional<json::Value> salvage_json_object(std::string_view text) {
    // A NUL byte is never part of a JSON text: the damage starts there.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    bool ends_inside_string = false;
    std::string open;
    std::vector<Cut> cuts = member_ends(text, ends_inside_string, open);
    // A text cut right after a complete value needs only its closers.
    if (!ends_inside_string && !open.empty() && only_objects(open))
        cuts.push_back({text.size(), closers_of(open)});
    for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) {
        std::string attempt(text.substr(0, cut->end));
        attempt += cut->closers;
        auto value = json::parse(attempt);
        if (!value || !has_members(*value))
            continue;
        // Keep a salvage that found at least one complete member, not only the empty shells.
        for (const auto & member : value->as_object().members())
            if (!member.value.is_object() || has_members(member.value))
                return std::move(*value);
    }
    return std::nullopt;
}

} // namespace sonvera::settings
