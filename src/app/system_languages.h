#pragma once
// The page script that tells the front end the user's preferred languages.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::app {

// "window.__TARVO_SYSTEM_LANGUAGES__ = {"languages":[...],"chinese_script":...};": up to three supported
// codes from the preferred list, then "en"; the first Chinese script any tag implies, or null.
std::string system_languages_script(const std::vector<std::string> & preferred,
                                    const std::function<bool(std::string_view)> & is_supported);

} // namespace sonvera::app
