// The set-up's decisions from the settings and the command line (the file log level, whether the main
// window starts hidden) and the language suggestion it gives the pages.
#include "app/setup.h"
#include "app/system_languages.h"
#include "catalog/catalog.h"

#include <gtest/gtest.h>

namespace sonvera::app {
namespace {

TEST(SetupRules, FileLogLevelFollowsTheSettingUnlessDebugIsGiven) {
    using settings::LogLevel;
    const std::vector<std::tuple<LogLevel, bool, int>> cases = {
        {LogLevel::trace, false, 5}, {LogLevel::debug, false, 4}, {LogLevel::info, false, 3},
        {LogLevel::warn, false, 2},  {LogLevel::error, false, 1}, {LogLevel::error, true, 5},
    };
    for (auto [level, debug, expected] : cases)
        EXPECT_EQ(startup_file_log_level(level, debug), expected) << static_cast<int>(level) << debug;
}

TEST(SetupRules, StartsHiddenOnlyWhenTheTrayIconCanBringTheWindowBack) {
    struct Case {
        bool show_tray_icon, no_tray, hidden_setting, hidden_flag, hidden;
    };
    const std::vector<Case> cases = {
        {true, false, false, true, true},   {true, false, true, false, true},
        {true, false, false, false, false}, {true, true, true, true, false},
        {false, false, true, true, false},
    };
    for (const auto & c : cases) {
        settings::AppSettings stored;
        stored.show_tray_icon = c.show_tray_icon;
        stored.start_hidden = c.hidden_setting;
        cli::CliArgs args;
        args.no_tray = c.no_tray;
        args.start_hidden = c.hidden_flag;
        EXPECT_EQ(starts_hidden(stored, args), c.hidden)
            << c.show_tray_icon << c.no_tray << c.hidden_setting << c.hidden_flag;
    }
}

TEST(SetupRules, TheLanguageSuggestionKeepsOnlyLanguagesTheCatalogTranscribes) {
    // "tlh" (Klingon) is a language tag no speech model lists.
    EXPECT_EQ(system_languages_script({"tlh-US", "de-AT", "fr"}, catalog::is_supported_language_code),
              R"(window.__TARVO_SYSTEM_LANGUAGES__ = {"languages":["de","fr","en"],"chinese_script":null};)");
}

} // namespace
} // namespace sonvera::app
