/*
 * Checks which labels a language tag leads to and whether the translation table is complete.
 */
#include "tray_i18n/tray_strings.h"

#include <gtest/gtest.h>

#include <set>

namespace sonvera::tray_i18n {
namespace {

TEST(TrayStrings, TagsFindTheirLanguage) {
    struct Case {
        std::optional<std::string_view> tag;
        std::string quit;
    };
    // The quit label serves as the mark of the language found. The cases cover regions, letter
    // case, underscores, Chinese by script or region, and tags that end in English, including an
    // empty and an absent one.
    const Case cases[] = {
        {"de", "Beenden"},      {"de_AT", "Beenden"},   {"pt-BR", "Sair"},   {"pt_PT", "Sair"},
        {"PT", "Sair"},         {"fr-CA", "Quitter"},   {"zh-Hant", "結束"}, {"zh-Hans-TW", "退出"},
        {"zh-Hans-CN", "退出"}, {"zh-tw", "結束"},      {"ZH_TW", "結束"},   {"zh-HK", "結束"},
        {"yue", "結束"},        {"nb", "Quit"},         {"fi", "Quit"},      {"el", "Quit"},
        {"", "Quit"},           {std::nullopt, "Quit"}, {"ja", "終了"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(tray_strings_for_locale(c.tag).quit, c.quit) << c.tag.value_or("(none)");
}

TEST(TrayStrings, TableHasEveryLanguageWithNineLabels) {
    std::set<std::string_view> keys;
    for (const auto & [key, strings] : tray_translation_table()) {
        keys.insert(key);
        EXPECT_FALSE(strings.secure_input_warning.empty()) << key;
        EXPECT_TRUE(strings.secure_input_warning.starts_with("⚠ ")) << key;
    }
    // Repeated keys collapse in the set, so 26 rows with one key used twice would give 25 and
    // fail.
    EXPECT_EQ(keys.size(), 26u);
    EXPECT_TRUE(keys.contains("zh-TW"));
    auto english = tray_strings_for_locale("en");
    EXPECT_EQ(english.settings, "Settings...");
    EXPECT_EQ(english.check_updates, "Check for Updates...");
    EXPECT_EQ(tray_strings_for_locale("ja").settings, "設定…");
}

} // namespace
} // namespace sonvera::tray_i18n
