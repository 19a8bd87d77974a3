/*
 * Pins what the application grants its pages before any page runs: which window may call which
 * command, which languages the start-up script announces, and what the content policy lets load.
 * The access tests build the table afresh and put each question to command_allowed with a key and
 * a window label. The other tests compare generated text, the script in full and the policy by
 * searching for its directives. No window is opened and the tests share no state, so they can run
 * in any order.
 */
#include "app/context.h"
#include "app/system_languages.h"

#include <gtest/gtest.h>

namespace {

using desktop::command_allowed;
using sonvera::app::access_table;

TEST(AccessTable, MainMayCallAllGrantedKeysTheOverlayAllButAutostart) {
    auto table = access_table();
    // The exact count makes every added or removed grant fail here until the number is changed on
    // purpose.
    EXPECT_EQ(table.allowed.size(), 153u);
    std::size_t overlay = 0;
    for (auto & [key, windows] : table.allowed)
        if (command_allowed(table, key, "recording_overlay"))
            ++overlay;
    // 153 less 150 leaves three keys refused to the overlay; plugin:autostart|enable, checked in
    // the next test, is one of them.
    EXPECT_EQ(overlay, 150u);
    // No key may be granted to the overlay alone.
    for (auto & [key, windows] : table.allowed)
        EXPECT_TRUE(command_allowed(table, key, "main")) << key;
}

TEST(AccessTable, ThePagesReadWindowsButNeverChangeThem) {
    auto table = access_table();
    // A row gives the command, then the expected answer for the main window and for the overlay.
    struct Case {
        const char * command;
        bool main;
        bool overlay;
    } cases[] = {
        {"plugin:autostart|enable", true, false},
        {"plugin:log|log", false, false},
        {"plugin:clipboard-manager|write_text", false, false},
        {"plugin:os|hostname", false, false},
        {"plugin:os|locale", true, true},
        {"plugin:window|set_focus", false, false},
        {"plugin:window|show", false, false},
        {"plugin:window|start_dragging", false, false},
        {"plugin:window|is_visible", true, true},
        {"plugin:global-shortcut|register_all", false, false},
        {"plugin:global-shortcut|register", true, true},
        {"plugin:fs|read_file", true, true},
        {"plugin:fs|write_file", false, false},
        {"plugin:updater|download_and_install", true, true},
        {"plugin:process|restart", true, true},
        {"plugin:opener|open_url", true, true},
    };
    for (auto & c : cases) {
        EXPECT_EQ(command_allowed(table, c.command, "main"), c.main) << c.command;
        EXPECT_EQ(command_allowed(table, c.command, "recording_overlay"), c.overlay) << c.command;
        // Access goes by window label, so a label the table does not know is refused even the
        // commands both pages may call.
        EXPECT_FALSE(command_allowed(table, c.command, "some_other_window")) << c.command;
    }
    // A grant for open_url is not enough by itself: the address must also match the opener's
    // scope, which leaves out file addresses.
    EXPECT_TRUE(desktop::url_in_scope(table.opener_allow, "https://sonvera.org"));
    EXPECT_FALSE(desktop::url_in_scope(table.opener_allow, "file:///etc/passwd"));
}

TEST(SystemLanguages, ScriptCarriesThreeSupportedCodesThenEnglishAndTheChineseScript) {
    auto all = [](std::string_view) { return true; };
    // Regions are dropped, duplicates merged and unsupported codes skipped before three are kept:
    // de, fr, it and es become de, fr, it, and then en is added at the end. English that is
    // already listed keeps its place, as in en, zh. The script is null unless Chinese is among the
    // preferred languages.
    struct Case {
        std::vector<std::string> preferred;
        std::function<bool(std::string_view)> supported;
        const char * json;
    } cases[] = {
        {{}, all, R"({"languages":["en"],"chinese_script":null})"},
        {{"en-US", "en-GB"}, all, R"({"languages":["en"],"chinese_script":null})"},
        {{"de-DE", "fr-FR", "it-IT", "es-ES"},
         all,
         R"({"languages":["de","fr","it","en"],"chinese_script":null})"},
        {{"xx-YY", "de-DE"},
         [](std::string_view c) { return c != "xx"; },
         R"({"languages":["de","en"],"chinese_script":null})"},
        {{"en-US", "zh-HK"}, all, R"({"languages":["en","zh"],"chinese_script":"traditional_hk"})"},
        {{"zh-Hant-TW"}, all, R"({"languages":["zh","en"],"chinese_script":"traditional_tw"})"},
    };
    // The whole text is compared, including the assignment and the closing semicolon, because the
    // page runs it as a script.
    for (auto & c : cases)
        EXPECT_EQ(sonvera::app::system_languages_script(c.preferred, c.supported),
                  std::string("window.__TARVO_SYSTEM_LANGUAGES__ = ") + c.json + ";");
}

TEST(Context, PagesAreServedUnderAPolicyThatKeepsScriptsLocal) {
    auto context = sonvera::app::generate_context(nullptr, {"/data/app", "/data/app/logs", "/opt/app"});
    EXPECT_EQ(context.package.version, "1.0.2");
    EXPECT_EQ(context.package.name, "Sonvera");
    EXPECT_EQ(context.website_data_dir, "/data/app/webview");
    EXPECT_NE(context.content_security_policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(context.content_security_policy.find("unsafe-eval"), std::string::npos);
    // Recordings play from blobs; nothing else may load from one.
    const auto & policy = context.content_security_policy;
    const auto blob = policy.find("blob:");
    ASSERT_NE(blob, std::string::npos);
    // Both sides are the start of the directive that holds blob:. In "default-src 'self';
    // media-src blob:" the semicolon is at 18 and media-src at 20, which is 18 + 2. This relies on
    // exactly one space after the semicolon and on media-src not being the first directive.
    EXPECT_EQ(policy.rfind("media-src", blob), policy.rfind(';', blob) + 2);
    EXPECT_EQ(policy.find("blob:", blob + 1), std::string::npos);
}

} // namespace
