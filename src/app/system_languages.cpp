/*
 * Turns the user's preferred language tags into one JavaScript assignment. The language list and
 * the Chinese script are worked out in separate passes, so a tag past the third language, or one
 * that is unsupported, can still decide the script. The JSON writer does the quoting, and if it
 * fails the page gets null.
 */
#include "app/system_languages.h"

#include "settings/enums.h"
#include "settings/locale.h"
#include "json/writer.h"

#include <algorithm>

namespace sonvera::app {

std::string system_languages_script(const std::vector<std::string> & preferred,
                                    const std::function<bool(std::string_view)> & is_supported) {
    json::Array languages;
    std::vector<std::string> seen;
    for (const auto & tag : preferred) {
        if (seen.size() == 3)
            break;
        auto code = settings::lowercase_language_code(tag);
        if (!is_supported(code) || std::ranges::find(seen, code) != seen.end())
            continue;
        seen.push_back(code);
    }
    // English is added after the limit of three, so de, fr and es become four entries; if already
    // listed, it keeps its place.
    if (std::ranges::find(seen, "en") == seen.end())
        seen.emplace_back("en");
    for (auto & code : seen)
        languages.push_back(json::Value::string(code));
    json::Value script;
    for (const auto & tag : preferred) {
        if (auto chinese = settings::chinese_script_for_locale(tag)) {
            script = json::Value::string(std::string(settings::json_name(*chinese)));
            break;
        }
    }
    json::Object suggestion;
    suggestion.add("languages", json::Value::array(std::move(languages)));
    suggestion.add("chinese_script", std::move(script));
    auto text = json::write(json::Value::object(std::move(suggestion)));
    return "window.__TARVO_SYSTEM_LANGUAGES__ = " + (text ? *text : std::string("null")) + ";";
}

} // namespace sonvera::app
