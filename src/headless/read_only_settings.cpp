/*
 * Builds a usable settings record from the store file without ever failing: the defaults are made
 * first from the system languages, and each stage that does not work out (opening, parsing,
 * finding "settings") returns them.
 */
#include "headless/read_only_settings.h"

#include "settings/defaults.h"
#include "settings/deserialize.h"
#include "settings/locale.h"
#include "json/reader.h"

#include <fstream>
#include <sstream>

namespace sonvera::headless {

settings::AppSettings read_settings_without_saving(const std::filesystem::path & store_path) {
    settings::AppSettings defaults = settings::default_settings(settings::system_languages());
    std::ifstream in(store_path, std::ios::binary);
    if (!in)
        return defaults;
    std::ostringstream text;
    text << in.rdbuf();
    const auto document = json::parse(text.str());
    if (!document || !document->is_object())
        return defaults;
    const json::Value * stored = document->as_object().find("settings");
    if (stored == nullptr)
        return defaults;
    if (auto read = settings::deserialize_settings(*stored))
        return std::move(*read);
    // The record as a whole was refused, so the defaults stand, with the stored model choice laid
    // over them if it is a string.
    if (stored->is_object())
        if (const json::Value * selected = stored->as_object().find("selected_model");
            selected && selected->is_string())
            defaults.selected_model = selected->as_string();
    return defaults;
}

} // namespace sonvera::headless
