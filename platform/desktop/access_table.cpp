#include "desktop/access_table.h"

#include <algorithm>

namespace desktop {

bool command_allowed(const AccessTable & table, std::string_view command, std::string_view window_label) {
    auto it = table.allowed.find(command);
    if (it == table.allowed.end())
        return false;
    return std::ranges::find(it->second, window_label) != it->second.end();
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

// "*" matches any run of characters, everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
    if (pattern.empty())
        return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (glob(pattern.substr(1), text.substr(skip)))
                return true;
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob(pattern.substr(1), text.substr(1));
}

std::string expand(std::string pattern, std::string_view app_data, std::string_view resource) {
    // A folder that could not be resolved (empty, or not absolute) leaves its variable in place, so its
    // patterns admit nothing rather than every path under "/".
    auto replace = [&](std::string_view name, std::string_view value) {
        if (pattern.starts_with(name) && value.starts_with('/'))
            pattern = std::string(value) + pattern.substr(name.size());
    };
    replace("$APPDATA", app_data);
    replace("$RESOURCE", resource);
    return pattern;
}

} // namespace

bool url_in_scope(const std::vector<std::string> & patterns, std::string_view url) {
    return std::ranges::any_of(patterns, [&](const std::string & p) { return glob(p, url); });
}

bool path_in_scope(const std::vector<std::string> & patterns, std::string_view app_data,
                   std::string_view resource, std::string_view path) {
    // A resolved path never climbs back out; refuse any that still holds a ".." step.
    if (path.empty() || path.front() != '/' || path.find("/../") != std::string_view::npos ||
        path.ends_with("/.."))
        return false;
    for (auto & raw : patterns) {
        auto pattern = expand(raw, app_data, resource);
        if (pattern.starts_with('$'))
            continue; // a base folder this app does not have
        if (pattern.ends_with("/**/*")) {
            auto base = pattern.substr(0, pattern.size() - 5);
            if (path.size() > base.size() + 1 && path.starts_with(base + "/"))
                return true;
        } else if (pattern.ends_with("/**")) {
            auto base = pattern.substr(0, pattern.size() - 3);
            if (path == base || path.starts_with(base + "/"))
                return true;
        } else if (path == pattern) {
            return true;
        }
    }
    return false;
}

} // namespace desktop
