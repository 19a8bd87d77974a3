#pragma once
// Which window may call which plugin command, and the path and URL scopes of the fs and opener plugins.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct AccessTable {
    // "plugin:<plugin>|<command>" -> the window labels granted.
    std::map<std::string, std::vector<std::string>, std::less<>> allowed;
    // fs path patterns with "$APPDATA" and "$RESOURCE"; "/**" any depth, "/**/*" any entry below.
    std::vector<std::string> fs_allow;
    // opener URL patterns such as "https://*".
    std::vector<std::string> opener_allow;
};

bool command_allowed(const AccessTable & table, std::string_view command, std::string_view window_label);
std::string not_allowed_text(std::string_view command);

// Pattern matching of the two scopes: "*" matches any run of characters; a pattern ending in "/**"
// also matches the bare directory.
bool url_in_scope(const std::vector<std::string> & patterns, std::string_view url);
bool path_in_scope(const std::vector<std::string> & patterns, std::string_view app_data,
                   std::string_view resource, std::string_view resolved_path);

} // namespace desktop
