/*
 * Checks how the environment and language tags turn into a list of preferred languages, a Chinese
 * script and a normalized language code. The functions take their input as arguments, so the
 * tables need no change to the process environment.
 */
#include "settings/locale.h"

#include <gtest/gtest.h>

#include <map>

namespace sonvera::settings {
namespace {

TEST(Locale, PreferredLanguagesFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> languages;
    };
    // LC_ALL goes before LC_MESSAGES and that before LANG, and an empty LC_ALL counts as unset.
    // The encoding and the @ modifier are cut off, so sr_RS.UTF-8@latin gives sr-RS; C and POSIX
    // name no language.
    const Case cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        {{{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR", "pt", "en"}},
        {{{"LC_ALL", "sr_RS.UTF-8@latin"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, {"sr-RS"}},
        {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, {"fr-FR"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANGUAGE", "POSIX::C"}, {"LANG", "POSIX"}}, {}},
        {{{"LC_ALL", ""}, {"LANG", "ja_JP.eucJP"}}, {"ja-JP"}},
        {{}, {}},
        {{{"LANGUAGE", "de\xff:fr"}}, {"fr"}}, // not UTF-8: dropped
    };
    for (const auto & c : cases) {
        // Behaves like getenv: null for an unset variable, otherwise a pointer into the case's own
        // map, which outlives the call.
        auto lookup = [&](const char * name) -> const char * {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(preferred_languages_from(lookup), c.languages);
    }
}

TEST(Locale, ChineseScriptForLocale) {
    struct Case {
        const char * tag;
        std::optional<ChineseScript> script;
    };
    // A script in the tag overrides the language's usual one: yue alone gives traditional_hk,
    // yue-Hans simplified. A region such as TW or HK picks the Traditional variant.
    const Case cases[] = {
        {"zh-Hans-CN", ChineseScript::simplified},
        {"zh_HK", ChineseScript::traditional_hk},
        {"zh-Hant-MO", ChineseScript::traditional_hk},
        {"zh-Hant-TW", ChineseScript::traditional_tw},
        {"ZH-TW", ChineseScript::traditional_tw},
        {"zh", ChineseScript::simplified},
        {"yue", ChineseScript::traditional_hk},
        {"yue-Hans", ChineseScript::simplified},
        {"yue-TW", ChineseScript::traditional_tw},
        {"en-US", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto & c : cases)
        EXPECT_EQ(chinese_script_for_locale(c.tag), c.script) << c.tag;
}

TEST(Locale, LowercaseLanguageCode) {
    // Some codes are also replaced once region and letter case are dealt with: NO becomes nb and
    // iw becomes he.
    const std::pair<const char *, const char *> cases[] = {
        {"en-US", "en"}, {"pt-BR", "pt"}, {"pt_BR", "pt"}, {"zh-CN", "zh"}, {"NO", "nb"}, {"iw", "he"},
        {"jw", "jv"},    {"tl", "fil"},   {"fil", "fil"},  {"yue", "yue"},  {"", ""},
    };
    for (const auto & [code, normal] : cases)
        EXPECT_EQ(lowercase_language_code(code), normal) << code;
}

} // namespace
} // namespace sonvera::settings
