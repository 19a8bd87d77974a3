/*
 * Turns locale names into language tags, language codes and a Chinese script choice. The
 * environment variables are split and cleaned into an ordered list of tags without repeats, which
 * system_languages keeps for the process. The other functions are independent string mappings that
 * take a tag or code from the caller.
 */
#include "settings/locale.h"

#include "json/writer.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace sonvera::settings {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char & c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns at least one part, so callers may read the first: "" gives one empty part, "a::b" gives
// "a", "" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// "pt_BR.UTF-8@euro" -> "pt-BR"; "C", "POSIX" and empty names -> "".
std::string locale_to_tag(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return {};
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

} // namespace

std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag) {
    std::string lower = ascii_lower(tag);
    std::replace(lower.begin(), lower.end(), '_', '-');
    auto subtags = split(lower, '-');
    auto has = [&](std::string_view s) {
        return std::find(subtags.begin() + 1, subtags.end(), s) != subtags.end();
    };
    if (subtags[0] == "zh") {
        // The order of the tests decides: an explicit Hans beats the region, so zh-Hans-HK is
        // simplified, and the region beats Hant, so zh-Hant-HK is traditional_hk.
        if (has("hans"))
            return ChineseScript::simplified;
        if (has("hk") || has("mo"))
            return ChineseScript::traditional_hk;
        if (has("hant") || has("tw"))
            return ChineseScript::traditional_tw;
        return ChineseScript::simplified;
    }
    if (subtags[0] == "yue") {
        if (has("hans"))
            return ChineseScript::simplified;
        if (has("tw"))
            return ChineseScript::traditional_tw;
        return ChineseScript::traditional_hk;
    }
    return std::nullopt;
}

std::string normalize_language_code(std::string_view code) {
    // Without a separator the whole code is kept. The comparisons below are case-sensitive:
    // "no-NO" becomes "nb", but "NO" stays "NO".
    std::string base(code.substr(0, code.find_first_of("-_")));
    if (base == "no")
        return "nb";
    if (base == "tl")
        return "fil";
    if (base == "iw")
        return "he";
    if (base == "jw")
        return "jv";
    return base;
}

std::string lowercase_language_code(std::string_view code) {
    // Lower-casing must come first for the legacy codes to match: "IW" becomes "iw", then "he".
    return normalize_language_code(ascii_lower(code));
}

std::vector<std::string> preferred_languages_from(const EnvironmentLookup & lookup) {
    std::vector<std::string> names;
    if (const char * list = lookup("LANGUAGE"); list != nullptr && *list != '\0')
        names = split(list, ':');
    // An empty variable counts as unset. The first one set ends the search even if it yields no
    // tag: with LC_ALL=C, LANG=de_DE is not consulted.
    for (const char * variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char * value = lookup(variable); value != nullptr && *value != '\0') {
            names.emplace_back(value);
            break;
        }
    }
    std::vector<std::string> tags;
    for (const auto & name : names) {
        std::string tag = locale_to_tag(name);
        // Drops a tag that json::quote cannot render. With LANGUAGE "de_AT:de" and LANG
        // "de_AT.UTF-8" the result is de-AT, de.
        bool utf8 = json::quote(tag).has_value();
        if (!tag.empty() && utf8 && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    return tags;
}

std::vector<std::string> preferred_languages_from_environment() {
    return preferred_languages_from([](const char * name) { return std::getenv(name); });
}

const std::vector<std::string> & system_languages() {
    // Initialized once, even with several threads calling; later changes to the environment are
    // not seen.
    static const std::vector<std::string> languages = preferred_languages_from_environment();
    return languages;
}

} // namespace sonvera::settings
