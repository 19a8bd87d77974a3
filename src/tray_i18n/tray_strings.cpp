/*
 * Finds the tray labels for a language tag in steps that grow less specific: the whole tag, then
 * the Chinese script or the bare language, then English.
 */
#include "tray_i18n/tray_strings.h"

#include "settings/locale.h"

#include <algorithm>
#include <cstdlib>

namespace sonvera::tray_i18n {

namespace {

// Changes ASCII letters and underscores only: "pt_PT" becomes "pt-pt".
std::string normalised(std::string_view tag) {
    std::string text(tag);
    for (auto & c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_')
            c = '-';
    }
    return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

const TrayStrings * exact(std::string_view key) {
    for (const auto & [name, strings] : tray_translation_table())
        if (name == key)
            return &strings;
    return nullptr;
}

} // namespace

TrayStrings tray_strings_for_locale(std::optional<std::string_view> tag) {
    const std::string wanted = normalised(tag.value_or("en"));
    // Case is ignored because the wanted tag is lower case by now, while a key such as "zh-TW" is
    // not.
    for (const auto & [name, strings] : tray_translation_table())
        if (equal_ignoring_ascii_case(name, wanted))
            return strings;
    std::string key;
    if (auto script = settings::chinese_script_for_locale(wanted)) {
        // Both traditional scripts share one entry, so "zh-HK" gets the "zh-TW" labels.
        key = *script == settings::ChineseScript::traditional_tw ||
                      *script == settings::ChineseScript::traditional_hk
                  ? "zh-TW"
                  : "zh";
    } else {
        // "fr-ca" becomes "fr"; without a hyphen, find returns npos and the whole tag is kept.
        key = wanted.substr(0, wanted.find('-'));
    }
    if (const auto * found = exact(key))
        return *found;
    const auto * english = exact("en");
    if (!english)
        std::abort(); // English translations must exist
    return *english;
}

} // namespace sonvera::tray_i18n
