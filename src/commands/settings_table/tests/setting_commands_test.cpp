// Every plain setting command through the command table against a real settings store: what each stores,
// the side effects and events in order, the process-wide switches, and the refusals that store nothing.
#include "log_capture.h"
#include "logging/levels.h"
#include "world.h"

#include "desktop_session/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace sonvera::commands::testing {
namespace {

using settings::AppSettings;
namespace fs = std::filesystem;
namespace logs = engine_supervisor::testing;

// One command with its arguments, a check on the settings afterwards, and the exact effects in
// order. Leaving the effects out means that the command must cause none.
struct Case {
    const char * command;
    const char * args;
    std::function<bool(const AppSettings &)> holds;
    std::vector<std::string> effects = {};
};

// Runs the table from top to bottom against one store, so a row may build on the one before it:
// the activation goes to push_to_talk and then back to toggle, and the overlay goes to top and
// then to bottom.
TEST(SettingCommands, EachCommandStoresItsFieldWithItsEffectsAndEvents) {
    world();
    // Some rows store something other than what was sent. The detection window is held between 2
    // and 30 seconds, so 1 becomes 2, 4294967295 becomes 30 and 12 stays. The script name
    // traditional is stored as traditional_tw. The last seen version loses the white space at its
    // ends, Unicode spaces included, but keeps the inner one, while the selected language keeps
    // its outer spaces.
    const Case cases[] = {
        {"change_shortcut_activation_setting", R"({"activation":"push_to_talk"})",
         [](auto & s) { return s.shortcut_activation == settings::ShortcutActivation::push_to_talk; }},
        // The object form of an enumeration name is read as well.
        {"change_shortcut_activation_setting", R"({"activation":{"toggle":null}})",
         [](auto & s) { return s.shortcut_activation == settings::ShortcutActivation::toggle; }},
        {"change_hold_threshold_ms_setting", R"({"ms":0})",
         [](auto & s) { return s.hold_threshold_ms == 0; }},
        {"change_audio_feedback_setting", R"({"enabled":true})", [](auto & s) { return s.audio_feedback; }},
        {"change_audio_feedback_volume_setting", R"({"volume":2.5})",
         [](auto & s) { return s.audio_feedback_volume == 2.5f; }},
        {"change_sound_theme_setting", R"({"theme":"pop"})",
         [](auto & s) { return s.sound_theme == settings::SoundTheme::pop; }},
        {"change_theme_setting",
         R"({"theme":"dark"})",
         [](auto & s) { return s.theme == settings::Theme::dark; },
         {R"(event theme-changed "dark")"}},
        {"change_start_hidden_setting",
         R"({"enabled":true})",
         [](auto & s) { return s.start_hidden; },
         {R"(event settings-changed {"setting":"start_hidden","value":true})"}},
        {"change_autostart_setting",
         R"({"enabled":true})",
         [](auto & s) { return s.autostart_enabled; },
         {"autostart true", R"(event settings-changed {"setting":"autostart_enabled","value":true})"}},
        {"change_translate_to_english_setting", R"({"enabled":true})",
         [](auto & s) { return s.translate_to_english; }},
        {"change_selected_language_setting", R"({"language":" de-AT "})",
         [](auto & s) { return s.selected_language == " de-AT "; }},
        {"change_spoken_languages_setting", R"({"languages":["fr","de","fr"]})",
         [](auto & s) {
             // The list is stored as sent: the order stays and the repeated "fr" is not dropped.
             return s.spoken_languages == std::vector<std::string>{"fr", "de", "fr"};
         }},
        {"change_overlay_position_setting", R"({"position":"top"})",
         [](auto & s) { return s.overlay_position == settings::OverlayPosition::top; }},
        {"change_overlay_position_setting", R"({"position":"none"})",
         [](auto & s) { return s.overlay_position == settings::OverlayPosition::bottom; }},
        {"change_overlay_style_setting", R"({"style":"live"})",
         [](auto & s) { return s.overlay_style == settings::OverlayStyle::live; }},
        {"change_debug_mode_setting",
         R"({"enabled":true})",
         [](auto & s) { return s.debug_mode; },
         {R"(event settings-changed {"setting":"debug_mode","value":true})"}},
        {"change_word_correction_threshold_setting", R"({"threshold":0.25})",
         [](auto & s) { return s.word_correction_threshold == 0.25; }},
        {"change_extra_recording_buffer_setting", R"({"ms":250})",
         [](auto & s) { return s.extra_recording_buffer_ms == 250; }},
        {"change_language_detection_setting", R"({"mode":"always"})",
         [](auto & s) { return s.language_detection == settings::LanguageDetectionMode::always; }},
        {"change_language_detection_window_setting", R"({"secs":1})",
         [](auto & s) { return s.language_detection_window_secs == 2; }},
        {"change_language_detection_window_setting", R"({"secs":4294967295})",
         [](auto & s) { return s.language_detection_window_secs == 30; }},
        {"change_language_detection_window_setting", R"({"secs":12})",
         [](auto & s) { return s.language_detection_window_secs == 12; }},
        {"change_paste_delay_ms_setting", R"({"ms":18446744073709551615})",
         [](auto & s) { return s.paste_delay_ms == 18446744073709551615u; }},
        {"change_paste_delay_after_ms_setting", R"({"ms":7})",
         [](auto & s) { return s.paste_delay_after_ms == 7; }},
        {"change_reliable_paste_setting", R"({"enabled":true})", [](auto & s) { return s.reliable_paste; }},
        {"change_paste_method_setting", R"({"method":"shift_insert"})",
         [](auto & s) { return s.paste_method == settings::PasteMethod::shift_insert; }},
        {"change_typing_tool_setting", R"({"tool":"xdotool"})",
         [](auto & s) { return s.typing_tool == settings::TypingTool::xdotool; }},
        {"change_external_script_path_setting", R"({"path":null})",
         [](auto & s) { return !s.external_script_path; }},
        {"change_external_script_path_setting", R"({"path":""})",
         [](auto & s) { return s.external_script_path == ""; }},
        {"change_clipboard_handling_setting", R"({"handling":"copy_to_clipboard"})",
         [](auto & s) { return s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard; }},
        {"change_auto_submit_setting", R"({"enabled":true})", [](auto & s) { return s.auto_submit; }},
        {"change_auto_submit_key_setting", R"({"key":"cmd_enter"})",
         [](auto & s) { return s.auto_submit_key == settings::AutoSubmitKey::cmd_enter; }},
        {"change_experimental_enabled_setting", R"({"enabled":true})",
         [](auto & s) { return s.experimental_enabled; }},
        {"update_custom_words", R"({"words":["Sonvera","ggml"]})",
         [](auto & s) {
             return s.custom_words == std::vector<std::string>{"Sonvera", "ggml"};
         }},
        {"change_mute_while_recording_setting", R"({"enabled":true})",
         [](auto & s) { return s.mute_while_recording; }},
        {"change_append_trailing_space_setting", R"({"enabled":true})",
         [](auto & s) { return s.append_trailing_space; }},
        {"change_lazy_stream_close_setting", R"({"enabled":true})",
         [](auto & s) { return s.lazy_stream_close; }},
        {"change_vad_enabled_setting", R"({"enabled":false})", [](auto & s) { return !s.vad_enabled; }},
        {"change_long_form_chunking_setting", R"({"enabled":false})",
         [](auto & s) { return !s.long_form_chunking; }},
        {"change_filler_word_removal_enabled_setting", R"({"enabled":false})",
         [](auto & s) { return !s.filler_word_removal_enabled; }},
        {"change_chinese_script_setting", R"({"script":"traditional"})",
         [](auto & s) { return s.chinese_script == settings::ChineseScript::traditional_tw; }},
        {"change_chinese_script_setting", R"({"script":{"simplified":null}})",
         [](auto & s) { return s.chinese_script == settings::ChineseScript::simplified; }},
        {"change_app_language_setting",
         R"({"language":"de"})",
         [](auto & s) { return s.app_language == "de"; },
         {"sync_tray"}},
        {"change_update_checks_setting",
         R"({"enabled":false})",
         [](auto & s) { return !s.update_checks_enabled; },
         {R"(event settings-changed {"setting":"update_checks_enabled","value":false})"}},
        {"change_show_whats_new_on_update_setting",
         R"({"enabled":false})",
         [](auto & s) { return !s.show_whats_new_on_update; },
         {R"(event settings-changed {"setting":"show_whats_new_on_update","value":false})"}},
        {"change_whats_new_last_seen_version_setting",
         "{\"version\":\"\\u3000 1.0 .2\\n\\u0085\"}",
         [](auto & s) { return s.whats_new_last_seen_version == "1.0 .2"; },
         {R"(event settings-changed {"setting":"whats_new_last_seen_version","value":"1.0 .2"})"}},
        {"change_show_tray_icon_setting",
         R"({"enabled":false})",
         [](auto & s) { return !s.show_tray_icon; },
         {"tray false"}},
        {"change_transcribe_gpu_device", R"({"device":""})",
         [](auto & s) { return s.transcribe_gpu_device == ""; }},
        {"change_transcribe_accelerator_setting", R"({"accelerator":"cpu"})",
         [](auto & s) { return s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::cpu; }},
    };
    for (const auto & c : cases) {
        // Drops what earlier rows recorded, so the comparison at the end of the round sees this
        // command alone.
        world().record.take();
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ' ' << c.args << ": " << answer.body;
        // A setting command answers null; the new value reaches the pages through events, not
        // through the answer.
        EXPECT_EQ(answer.body, "null") << c.command;
        EXPECT_TRUE(c.holds(stored())) << c.command << ' ' << c.args;
        // The comparison is exact, so an unexpected extra effect fails a row just as a missing one
        // does.
        EXPECT_EQ(world().record.take(), c.effects) << c.command << ' ' << c.args;
    }
}

// These flags are global to the process and separate from the stored settings, so a command that
// only saved its value would pass the table above and fail here.
TEST(SettingCommands, ProcessWideSwitchesFollowTheirCommands) {
    world();
    // The flag is switched on and then off, so neither check can pass merely because of the value
    // it started with.
    ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled":true})").ok);
    EXPECT_TRUE(logging::WEBVIEW_LOG_ENABLED.load());
    ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled":false})").ok);
    EXPECT_FALSE(logging::WEBVIEW_LOG_ENABLED.load());

    // The style none switches the overlay off, which gives the fallback in the next step something
    // to change back.
    ASSERT_TRUE(call("change_overlay_style_setting", R"({"style":"none"})").ok);
    EXPECT_FALSE(OVERLAY_ENABLED.load());
    // The fallback is "minimal", which shows the overlay.
    ASSERT_TRUE(call("change_overlay_style_setting", R"({"style":"bogus"})").ok);
    EXPECT_TRUE(OVERLAY_ENABLED.load());
    // The switch has to follow the style that was stored after the fallback, not the name that was
    // sent.
    EXPECT_EQ(stored().overlay_style, settings::OverlayStyle::minimal);
    // The position leaves the switch alone.
    ASSERT_TRUE(call("change_overlay_style_setting", R"({"style":"none"})").ok);
    // The style is none at this point, so a position command that wrongly touched the switch would
    // turn it on.
    ASSERT_TRUE(call("change_overlay_position_setting", R"({"position":"top"})").ok);
    EXPECT_FALSE(OVERLAY_ENABLED.load());
}

// Unlike the enumerations that refuse an unknown variant, these settings accept any string and
// store a default for a name they do not know.
TEST(SettingCommands, LenientNamesFallBackWithOneWarnLine) {
    world();
    // Holds the full text of the warning, because several of the names differ from the default
    // only in case or punctuation. For 'ctrl-v' and 'Enter' the stored value alone would not show
    // whether the name was recognised.
    struct Lenient {
        const char * command;
        const char * args;
        std::function<bool(const AppSettings &)> holds;
        const char * warning;
    } cases[] = {
        {"change_sound_theme_setting", R"({"theme":"Pop"})",
         [](auto & s) { return s.sound_theme == settings::SoundTheme::marimba; },
         "Invalid sound theme 'Pop', defaulting to marimba"},
        {"change_theme_setting", R"({"theme":""})",
         [](auto & s) { return s.theme == settings::Theme::system; },
         "Invalid theme '', defaulting to system"},
        {"change_overlay_position_setting", R"({"position":"left"})",
         [](auto & s) { return s.overlay_position == settings::OverlayPosition::bottom; },
         "Invalid overlay position 'left', defaulting to bottom"},
        {"change_overlay_style_setting", R"({"style":"Live"})",
         [](auto & s) { return s.overlay_style == settings::OverlayStyle::minimal; },
         "Invalid overlay style 'Live', defaulting to minimal"},
        {"change_paste_method_setting", R"({"method":"ctrl-v"})",
         [](auto & s) { return s.paste_method == settings::PasteMethod::ctrl_v; },
         "Invalid paste method 'ctrl-v', defaulting to ctrl_v"},
        {"change_typing_tool_setting", R"({"tool":"{}"})",
         [](auto & s) { return s.typing_tool == settings::TypingTool::auto_; },
         "Invalid typing tool '{}', defaulting to auto"},
        {"change_clipboard_handling_setting", R"({"handling":"copy"})",
         [](auto & s) { return s.clipboard_handling == settings::ClipboardHandling::dont_modify; },
         "Invalid clipboard handling 'copy', defaulting to dont_modify"},
        {"change_auto_submit_key_setting", R"({"key":"Enter"})",
         [](auto & s) { return s.auto_submit_key == settings::AutoSubmitKey::enter; },
         "Invalid auto submit key 'Enter', defaulting to enter"},
    };
    for (const auto & c : cases) {
        // Cleared for each case, so the count below covers this command's lines only.
        logs::clear_logs();
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.body;
        EXPECT_TRUE(c.holds(stored())) << c.command;
        auto lines = logs::logged_with("Invalid ");
        // Exactly one line is expected, and the test must stop otherwise because the next checks
        // index into the list.
        ASSERT_EQ(lines.size(), 1u) << c.command;
        // The tool named '{}' must come out literally, which shows that the name is passed as an
        // argument to the log call and not used as part of its format.
        EXPECT_EQ(lines[0].message, c.warning);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        // The target is compared as well, so a line with the right text under another target
        // fails.
        EXPECT_EQ(lines[0].target, "tarvo_app_lib::shortcut");
    }
    // "none" is a position name of old: taken as bottom without a word.
    logs::clear_logs();
    // With the log just cleared, an empty search shows that this name takes the bottom position
    // without the warning that 'left' gets.
    EXPECT_TRUE(call("change_overlay_position_setting", R"({"position":"none"})").ok);
    EXPECT_TRUE(logs::logged_with("Invalid").empty());
}

// Covers arguments that cannot be decoded: wrong types, numbers out of range, a missing key and
// unknown variants. Decoding has to fail before anything is stored or announced.
TEST(SettingCommands, RefusedArgumentsStoreNothing) {
    world();
    // One snapshot serves the whole table, because no row is allowed to change anything.
    const auto before = stored();
    world().record.take();
    // The answer is the plain message, quoted to JSON when it is compared. The bounds are exact:
    // 4294967296 is one more than an unsigned 32-bit number can hold and is refused, while
    // 4294967295 is accepted in the earlier table and then limited to 30.
    struct Refusal {
        const char * command;
        const char * args;
        const char * answer;
    } cases[] = {
        {"change_hold_threshold_ms_setting", R"({"ms":-1})",
         "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-1`, "
         "expected u64"},
        {"change_hold_threshold_ms_setting", R"({"ms":1.5})",
         "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: floating point "
         "`1.5`, "
         "expected u64"},
        {"change_language_detection_window_setting", R"({"secs":4294967296})",
         "invalid args `secs` for command `change_language_detection_window_setting`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"change_language_detection_window_setting", R"({"secs":-1})",
         "invalid args `secs` for command `change_language_detection_window_setting`: invalid value: integer "
         "`-1`, expected u32"},
        {"change_audio_feedback_setting", "{}",
         "invalid args `enabled` for command `change_audio_feedback_setting`: command "
         "change_audio_feedback_setting missing required key enabled"},
        {"change_audio_feedback_setting", R"({"enabled":"true"})",
         "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: string \"true\", "
         "expected a boolean"},
        {"change_shortcut_activation_setting", R"({"activation":"Toggle"})",
         "invalid args `activation` for command `change_shortcut_activation_setting`: unknown variant "
         "`Toggle`, "
         "expected one of `toggle`, `push_to_talk`, `hold_or_toggle`"},
        {"change_language_detection_setting", R"({"mode":"never"})",
         "invalid args `mode` for command `change_language_detection_setting`: unknown variant `never`, "
         "expected "
         "`when_needed` or `always`"},
        {"change_chinese_script_setting", R"({"script":"hant"})",
         "invalid args `script` for command `change_chinese_script_setting`: unknown variant `hant`, "
         "expected one "
         "of `as_transcribed`, `simplified`, `traditional`, `traditional_tw`, `traditional_hk`"},
        {"change_transcribe_accelerator_setting", R"({"accelerator":"GPU"})",
         "invalid args `accelerator` for command `change_transcribe_accelerator_setting`: unknown variant "
         "`GPU`, "
         "expected one of `auto`, `cpu`, `gpu`"},
        {"change_spoken_languages_setting", R"({"languages":["en",1]})",
         "invalid args `languages` for command `change_spoken_languages_setting`: invalid type: integer `1`, "
         "expected a string"},
        {"change_sound_theme_setting", R"({"theme":7})",
         "invalid args `theme` for command `change_sound_theme_setting`: invalid type: integer `7`, expected "
         "a "
         "string"},
        {"change_external_script_path_setting", R"({"path":3})",
         "invalid args `path` for command `change_external_script_path_setting`: invalid type: integer `3`, "
         "expected a string"},
        {"change_audio_feedback_volume_setting", R"({"volume":"loud"})",
         "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid type: string "
         "\"loud\", expected f32"},
    };
    for (const auto & c : cases) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << ' ' << c.args;
        // The whole message is compared, so the argument name, the command name and the expected
        // type are all fixed by this test.
        EXPECT_EQ(answer.body, json::quote(c.answer).value()) << c.command << ' ' << c.args;
    }
    // Checked once after the loop; a change left behind by any row would still show here.
    EXPECT_EQ(stored(), before);
    // The record was emptied before the first row, so this covers effects and events from the
    // whole table.
    EXPECT_TRUE(world().record.take().empty());
}

// Replaces the refusal hook with each combination in turn, then tests the parsing of the
// variable's value by itself.
TEST(SettingCommands, UpdateChecksAreRefusedWhileTheEnvironmentSwitchesTheUpdaterOff) {
    world();
    const bool stored_before = stored().update_checks_enabled;
    world().record.take();
    // The variable is named only when it is set; a platform without a feed says that instead.
    struct Lock {
        bool by_env;
        bool feed;
        // These texts already include the JSON quotes, so they are compared without quoting. They
        // need the x delimiter because the text contains a closing bracket followed by a quote,
        // which would end an ordinary raw string.
        const char * answer;
    } locks[] = {
        {true, true, R"x("Update checks are disabled by system configuration (TARVO_DISABLE_UPDATER)")x"},
        {true, false, R"x("Update checks are disabled by system configuration (TARVO_DISABLE_UPDATER)")x"},
        {false, false, R"x("Update checks are not available: this platform has no update feed")x"},
    };
    for (const auto & lock : locks) {
        // The lock is captured by copy because the hook stays in the services after this round's
        // reference has gone.
        world().services->update_checks_refusal = [lock] {
            return update_checks_refusal(lock.by_env, lock.feed);
        };
        // Switching the checks off is refused just like switching them on: while the hook gives a
        // reason, the setting cannot be changed in either direction.
        for (const char * args : {R"({"enabled":true})", R"({"enabled":false})"}) {
            auto answer = call("change_update_checks_setting", args);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.body, lock.answer);
        }
    }
    // Both values were tried, so one of them differs from the stored one, and a write that slipped
    // through would not go unnoticed for being equal.
    EXPECT_EQ(stored().update_checks_enabled, stored_before);
    EXPECT_TRUE(world().record.take().empty());
    // With a feed and no variable there is no reason to refuse, which completes the combinations
    // in the table.
    EXPECT_EQ(update_checks_refusal(false, true), std::nullopt);
    // Puts in a hook that gives no reason, so later commands through the same services are not
    // refused by the last lock.
    world().services->update_checks_refusal = [] { return std::optional<std::string>(); };

    struct Value {
        // A null pointer stands for a variable that is not set, which is a different input from an
        // empty one, though both leave the updater on.
        const char * text;
        bool disabled;
    } values[] = {{nullptr, false}, {"", false}, {" 0 ", false}, {"No", false}, {"OFF", false},
                  {"false", false}, {"1", true}, {"yes", true},  {" x", true},  {"disabled", true}};
    // The value is trimmed and compared without regard to case: " 0 ", "No" and "OFF" leave the
    // updater on, while other text such as "disabled" or " x" turns it off. The message picks
    // "unset" for null because a null character pointer must not be streamed.
    for (const auto & v : values)
        EXPECT_EQ(updater_disabled_by_value(v.text), v.disabled) << (v.text ? v.text : "unset");
}

// The paste step runs this path as a program.
TEST(SettingCommands, ExternalScriptMustBeAnExecutableFileSetFromTheSettingsWindow) {
    world();
    const fs::path script = world().dir / "paste.sh";
    const fs::path plain = world().dir / "notes.txt";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before its mode is changed.
    std::ofstream(script) << "#!/bin/sh\n";
    std::ofstream(plain) << "text\n";
    ::chmod(script.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    // The path is quoted by the JSON helper, so characters that need escaping in the temporary
    // directory's name cannot break the arguments.
    const std::string path_json = json::quote(script.string()).value();

    // Starts from no script at all, so each refusal below can be checked against an empty setting.
    // Null clears the setting and needs no file.
    ASSERT_TRUE(call("change_external_script_path_setting", R"({"path":null})").ok);
    struct Refusal {
        std::string args;
        // The window that sends the command is part of the case: the first row offers the valid
        // script, so only its sender can be the reason for the refusal.
        std::string window;
        // The remaining rows each break one condition: a relative path, a file with mode 0644, a
        // directory, and a path that does not exist. The last two share the answer that it is not
        // a file.
        std::string answer;
    } refusals[] = {
        {"{\"path\":" + path_json + "}", "recording_overlay",
         "The external script can only be set from the settings window"},
        {R"({"path":"paste.sh"})", "main", "The external script must be given by an absolute path: paste.sh"},
        {"{\"path\":" + json::quote(plain.string()).value() + "}", "main",
         "The external script is not executable: " + plain.string()},
        {"{\"path\":" + json::quote(world().dir.string()).value() + "}", "main",
         "The external script is not a file: " + world().dir.string()},
        {"{\"path\":" + json::quote((world().dir / "missing").string()).value() + "}", "main",
         "The external script is not a file: " + (world().dir / "missing").string()},
    };
    for (const auto & r : refusals) {
        auto answer = call("change_external_script_path_setting", r.args, r.window);
        EXPECT_FALSE(answer.ok) << r.args;
        EXPECT_EQ(answer.body, json::quote(r.answer).value());
        // Checked after each row rather than once at the end, so a failure points to the path that
        // was stored by mistake.
        EXPECT_EQ(stored().external_script_path, std::nullopt);
    }
    // No window is given here, so call() fills in its default, which the command accepts as the
    // settings window. The path is the one that was refused from the overlay.
    auto accepted = call("change_external_script_path_setting", "{\"path\":" + path_json + "}");
    EXPECT_TRUE(accepted.ok) << accepted.body;
    EXPECT_EQ(stored().external_script_path, script.string());
}

TEST(SettingCommands, TypingToolsAndBindingSweeps) {
    world();
    // Stores a named tool first; the list below still answers with auto alone, so the stored
    // choice is not added to it.
    ASSERT_TRUE(call("change_typing_tool_setting", R"({"tool":"wtype"})").ok);
    world().record.take();
    EXPECT_EQ(call("get_available_typing_tools", "{}").body, R"(["auto"])");
    EXPECT_EQ(call("suspend_all_bindings", "{}").body, "null");
    EXPECT_EQ(call("resume_all_bindings", "{}").body, "null");
    // Suspend and resume are recorded once each and in order, and asking for the typing tools
    // leaves no effect behind.
    EXPECT_EQ(world().record.take(), (std::vector<std::string>{"suspend", "resume"}));
}

// What the pages say about the session: the road the typing tool setting takes, or what a Wayland
// session lacks for one, and whether the shortcuts go through the portal. wtype is installed for the tests.
TEST(SettingCommands, DesktopRoadsSayWhatTheSessionOffers) {
    using desktop_session::Compositor;
    using desktop_session::DesktopSession;
    world();
    // The application and the test share this object. Assigning through the pointer changes what
    // the command sees without registering it again, and the last statement puts back a default
    // session.
    auto session = world().app->manage(std::make_shared<DesktopSession>());
    // Builds a session from only the facts the answer depends on. X11 is always the opposite of
    // Wayland here, so a session with both or neither is not covered.
    auto offering = [](bool wayland, Compositor compositor, bool virtual_keyboard, bool shortcuts_portal) {
        DesktopSession found;
        found.wayland = wayland;
        found.x11 = !wayland;
        found.compositor = compositor;
        found.virtual_keyboard = virtual_keyboard;
        found.global_shortcuts_portal = shortcuts_portal;
        return found;
    };
    // This type hides the file's own Case inside the test; here a row pairs a session and a typing
    // tool with the complete answer.
    struct Case {
        DesktopSession session;
        const char * tool;
        const char * answer;
    };
    // The rows separate two decisions. The typing road depends on the tool and the session: auto
    // on GNOME without a virtual keyboard has no road and lists what is lacking, while naming
    // wtype on the same session gives one. The shortcuts use the portal only when the session is
    // Wayland and offers it, so the X11 row answers false with the portal present.
    const Case cases[] = {
        {offering(true, Compositor::wlroots, true, true), "auto",
         R"({"wayland":true,"compositor":"wlroots","typing_road":"wtype","typing_lacks":[],)"
         R"("shortcuts_through_portal":true,"shortcuts_refusal":null,"tray_icon_shown":false})"},
        {offering(true, Compositor::gnome, false, false), "auto",
         R"({"wayland":true,"compositor":"GNOME","typing_road":null,)"
         R"("typing_lacks":["virtual_keyboard","uinput_access"],"shortcuts_through_portal":false,)"
         R"("shortcuts_refusal":null,"tray_icon_shown":false})"},
        // A named tool that is installed comes first, whatever the session offers.
        {offering(true, Compositor::gnome, false, false), "wtype",
         R"({"wayland":true,"compositor":"GNOME","typing_road":"wtype","typing_lacks":[],)"
         R"("shortcuts_through_portal":false,"shortcuts_refusal":null,"tray_icon_shown":false})"},
        // The portal's shortcuts are for Wayland sessions only.
        {offering(false, Compositor::none, false, true), "auto",
         R"({"wayland":false,"compositor":"none","typing_road":"xtest","typing_lacks":[],)"
         R"("shortcuts_through_portal":false,"shortcuts_refusal":null,"tray_icon_shown":false})"},
    };
    for (const auto & c : cases) {
        *session = c.session;
        // The doubled braces are fmt's escape for literal ones, so the tool auto gives
        // {"tool":"auto"}. The setting is stored first because the answer is worked out from it.
        ASSERT_TRUE(call("change_typing_tool_setting", fmt::format(R"({{"tool":"{}"}})", c.tool)).ok);
        auto answer = call("get_desktop_roads", "{}");
        EXPECT_TRUE(answer.ok);
        // Compared as text, so the order of the fields in the answer is fixed as well as their
        // values.
        EXPECT_EQ(answer.body, c.answer);
    }
    *session = DesktopSession{};
}

// A change the file did not take is still in force for this run: its effects happen, and the answer
// says that it was not saved.
TEST(SettingCommands, AFailedSaveIsTheAnswer) {
    world();
    // Starts from false, so the true sent later is a real change that the last check can tell
    // apart.
    ASSERT_TRUE(call("change_start_hidden_setting", R"({"enabled":false})").ok);
    fs::path blocker = world().env->store_path;
    // Appends to the file name without a path separator, giving the store's path followed by .tmp-
    // and the process id. The expected error, that something cannot be created, depends on this
    // matching the temporary name the save uses.
    blocker += ".tmp-" + std::to_string(::getpid());
    // A directory under that name makes creating the temporary file fail, and unlike removed write
    // permission it also works when the tests run as root.
    fs::create_directories(blocker);
    world().record.take();
    auto answer = call("change_start_hidden_setting", R"({"enabled":true})");
    // Removed before any check, so saves work again even when an expectation below fails.
    fs::remove_all(blocker);
    EXPECT_FALSE(answer.ok);
    // Only the start of the message is compared, opening quote included, because what follows
    // depends on the path and the system.
    EXPECT_EQ(answer.body.find("\"Failed to save settings: cannot create "), 0u) << answer.body;
    // The event is sent although the save failed, so the pages show the value that is in force.
    EXPECT_EQ(
        world().record.take(),
        (std::vector<std::string>{R"(event settings-changed {"setting":"start_hidden","value":true})"}));
    // The new value is read back although the file did not take it, so stored() reflects the
    // settings in force and not merely what is on disk.
    EXPECT_TRUE(stored().start_hidden);
}

} // namespace
} // namespace sonvera::commands::testing
