// The commands that change one plain setting, and the three that belong with them.
#include "commands/settings_table/arguments.h"
#include "commands/settings_table/handler_support.h"
#include "commands/settings_table/setting_commands.h"
#include "commands/settings_table/text_rules.h"
#include "commands/settings_table/window_appliers.h"
#include "desktop_session/session.h"
#include "logging/levels.h"
#include "typing_tools/choice.h"
#include "json/writer.h"

#include <algorithm>

namespace sonvera::commands {
namespace {

using json::Value;
using settings::AppSettings;

// A boolean setting: its command, field, JSON key, whether it emits "settings-changed", and the side
// effect it hands the new value to.
struct BooleanSetting {
    std::string_view command;
    bool AppSettings::*field;
    std::string_view key;
    bool emits = false;
    // A plain function pointer, so a row can give only a lambda that captures nothing; null means
    // no side effect.
    void (*effect)(const Invocation &, const SettingServices &, bool) = nullptr;
};

// The handlers keep references to these rows, so the array must live as long as the command table.
// A row that stops after the key neither emits nor has an effect, and one with an effect but no
// event has to spell out false, as the tray icon row does.
const BooleanSetting boolean_settings[] = {
    {"change_audio_feedback_setting", &AppSettings::audio_feedback, "audio_feedback"},
    {"change_start_hidden_setting", &AppSettings::start_hidden, "start_hidden", true},
    {"change_autostart_setting", &AppSettings::autostart_enabled, "autostart_enabled", true,
     [](const Invocation &, const SettingServices & s, bool on) { s.apply_autostart(on); }},
    {"change_translate_to_english_setting", &AppSettings::translate_to_english, "translate_to_english"},
    {"change_debug_mode_setting", &AppSettings::debug_mode, "debug_mode", true,
     [](const Invocation &, const SettingServices &, bool on) { logging::WEBVIEW_LOG_ENABLED.store(on); }},
    {"change_reliable_paste_setting", &AppSettings::reliable_paste, "reliable_paste"},
    {"change_auto_submit_setting", &AppSettings::auto_submit, "auto_submit"},
    {"change_experimental_enabled_setting", &AppSettings::experimental_enabled, "experimental_enabled"},
    {"change_mute_while_recording_setting", &AppSettings::mute_while_recording, "mute_while_recording"},
    {"change_append_trailing_space_setting", &AppSettings::append_trailing_space, "append_trailing_space"},
    {"change_lazy_stream_close_setting", &AppSettings::lazy_stream_close, "lazy_stream_close"},
    {"change_vad_enabled_setting", &AppSettings::vad_enabled, "vad_enabled"},
    {"change_long_form_chunking_setting", &AppSettings::long_form_chunking, "long_form_chunking"},
    {"change_filler_word_removal_enabled_setting", &AppSettings::filler_word_removal_enabled,
     "filler_word_removal_enabled"},
    {"change_update_checks_setting", &AppSettings::update_checks_enabled, "update_checks_enabled", true},
    {"change_show_whats_new_on_update_setting", &AppSettings::show_whats_new_on_update,
     "show_whats_new_on_update", true},
    {"change_show_tray_icon_setting", &AppSettings::show_tray_icon, "show_tray_icon", false,
     [](const Invocation &, const SettingServices & s, bool on) { s.set_tray_visibility(on); }},
};

// Builds the handler for one row. It captures the row by reference, so passing a temporary or a
// loop copy would leave the handler with a dangling reference.
Handler boolean_handler(const BooleanSetting & setting) {
    return [&setting](const Invocation & call) -> Answer {
        // The argument is read before the context, so a malformed call is answered as such even
        // when the settings are not managed yet.
        SONVERA_TRY(enabled, args::boolean(call, "enabled"));
        SONVERA_TRY(context, setting_context(call));
        // Asked before anything is stored, so a refusal leaves the setting as it was. It blocks
        // switching off as well as on, since the new value is not looked at.
        if (setting.field == &AppSettings::update_checks_enabled)
            if (auto refusal = context->services->update_checks_refusal())
                return std::unexpected(error_answer(*refusal));
        const bool on = *enabled;
        // Locals can be captured by reference because store_setting calls both functions before it
        // returns. The effect is called before the event is sent, so listeners hear of the change
        // afterwards.
        return store_setting(*context, always([&](AppSettings & s) { s.*setting.field = on; }), [&] {
            if (setting.effect)
                setting.effect(call, *context->services, on);
            if (setting.emits)
                emit_settings_changed(call, *context->services, setting.key, Value::boolean(on));
        });
    };
}

struct MillisecondSetting {
    std::string_view command;
    std::uint64_t AppSettings::*field;
};
// Values are stored as sent, with no limit beyond what an unsigned 64-bit number holds; 0 is
// accepted. Like the boolean rows, these are referenced by their handlers and must outlive them.
const MillisecondSetting millisecond_settings[] = {
    {"change_hold_threshold_ms_setting", &AppSettings::hold_threshold_ms},
    {"change_extra_recording_buffer_setting", &AppSettings::extra_recording_buffer_ms},
    {"change_paste_delay_ms_setting", &AppSettings::paste_delay_ms},
    {"change_paste_delay_after_ms_setting", &AppSettings::paste_delay_after_ms},
};

// A free-string choice stored as its variant or the fallback.
template <class E>
Handler lenient_handler(std::string_view key, E AppSettings::*field, E fallback, std::string_view warning) {
    // Everything is captured by copy, but key and warning are views, so their text must outlive
    // the handler; the callers pass literals.
    return [=](const Invocation & call) -> Answer {
        SONVERA_TRY(text, args::string(call, key));
        SONVERA_TRY(context, setting_context(call));
        // Unknown text is no rejection: an unlisted paste method is stored as ctrl_v, replacing
        // the earlier choice, and the call can still succeed. Only a missing or non-string
        // argument is refused.
        const E chosen = lenient_choice(*text, fallback, warning);
        return store_setting(*context, always([&](AppSettings & s) { s.*field = chosen; }));
    };
}

// The opposite of the lenient form: an unknown name is rejected before the settings are touched,
// so the old value stays. E must be one of the enumerations instantiated in arguments.cpp.
template <class E> Handler strict_handler(std::string_view key, E AppSettings::*field) {
    return [=](const Invocation & call) -> Answer {
        SONVERA_TRY(value, args::enumeration<E>(call, key));
        SONVERA_TRY(context, setting_context(call));
        return store_setting(*context, always([&](AppSettings & s) { s.*field = *value; }));
    };
}

Answer change_theme(const Invocation & call) {
    SONVERA_TRY(text, args::string(call, "theme"));
    SONVERA_TRY(context, setting_context(call));
    const auto theme =
        lenient_choice(*text, settings::Theme::system, "Invalid theme '{}', defaulting to system");
    // The window is themed first and the event follows. The event carries the variant that was
    // stored, not the text that was sent, so after an unknown theme listeners receive "system".
    return store_setting(*context, always([&](AppSettings & s) { s.theme = theme; }), [&] {
        apply_window_theme(call.app, *context->services, theme);
        if (auto name = json::quote(settings::json_name(theme)))
            context->services->emit(call.app, "theme-changed", std::move(*name));
    });
}

Answer change_overlay_position(const Invocation & call) {
    SONVERA_TRY(text, args::string(call, "position"));
    SONVERA_TRY(context, setting_context(call));
    const auto position = lenient_choice(*text, settings::OverlayPosition::bottom,
                                         "Invalid overlay position '{}', defaulting to bottom");
    // The new position is not passed on, so the repositioning has to run after the store, when the
    // settings already hold it.
    return store_setting(*context, always([&](AppSettings & s) { s.overlay_position = position; }),
                         [&] { reposition_overlay(call.app, context->services); });
}

Answer change_overlay_style(const Invocation & call) {
    SONVERA_TRY(text, args::string(call, "style"));
    SONVERA_TRY(context, setting_context(call));
    const auto style = lenient_choice(*text, settings::OverlayStyle::minimal,
                                      "Invalid overlay style '{}', defaulting to minimal");
    return store_setting(*context, always([&](AppSettings & s) { s.overlay_style = style; }), [&] {
        // Set before the overlay is repositioned, so the flag already matches the new style: false
        // for none, true for the other styles.
        OVERLAY_ENABLED.store(style != settings::OverlayStyle::none);
        reposition_overlay(call.app, context->services);
    });
}

// Stores the number as sent: no range is enforced here, so any limit has to come from the caller
// or from the code that uses it.
Answer change_audio_feedback_volume(const Invocation & call) {
    SONVERA_TRY(volume, args::f32(call, "volume"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, always([&](AppSettings & s) { s.audio_feedback_volume = *volume; }));
}

Answer change_word_correction_threshold(const Invocation & call) {
    SONVERA_TRY(threshold, args::f64(call, "threshold"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context,
                         always([&](AppSettings & s) { s.word_correction_threshold = *threshold; }));
}

Answer change_language_detection_window(const Invocation & call) {
    SONVERA_TRY(secs, args::u32(call, "secs"));
    SONVERA_TRY(context, setting_context(call));
    // Out-of-range values are moved to the nearest limit and not refused: 1 becomes 2, 45 becomes
    // 30 and 12 stays. The answer does not tell the caller that the number was changed.
    const std::uint32_t clamped = std::clamp<std::uint32_t>(*secs, 2, 30);
    return store_setting(*context,
                         always([&](AppSettings & s) { s.language_detection_window_secs = clamped; }));
}

// The language is stored unchecked, so an unknown code is accepted here and is left to the code
// that reads the setting.
Answer change_selected_language(const Invocation & call) {
    SONVERA_TRY(language, args::string(call, "language"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, always([&](AppSettings & s) { s.selected_language = *language; }));
}

Answer change_app_language(const Invocation & call) {
    SONVERA_TRY(language, args::string(call, "language"));
    SONVERA_TRY(context, setting_context(call));
    // The tray is told only to synchronise, without the language, so the record must already hold
    // the new one.
    return store_setting(*context, always([&](AppSettings & s) { s.app_language = *language; }),
                         [&] { context->services->sync_tray(); });
}

// The list sent replaces the stored one as a whole; to add one language the caller sends all of
// them, and an empty list clears the setting.
Answer change_spoken_languages(const Invocation & call) {
    SONVERA_TRY(languages, args::strings(call, "languages"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, always([&](AppSettings & s) { s.spoken_languages = *languages; }));
}

// Replaces the whole list too, keeping order and duplicates as sent.
Answer update_custom_words(const Invocation & call) {
    SONVERA_TRY(words, args::strings(call, "words"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(*context, always([&](AppSettings & s) { s.custom_words = *words; }));
}

// The path is run by the paste step, so only the settings window may set it, and only to a program.
Answer change_external_script_path(const Invocation & call) {
    SONVERA_TRY(path, args::optional_string(call, "path"));
    SONVERA_TRY(context, setting_context(call));
    // Comes before the path check, so a call from another window ends here without
    // check_external_script looking at its path.
    if (call.window_label != main_window)
        return std::unexpected(error_answer("The external script can only be set from the settings window"));
    // Null and an empty string skip the check and are stored as they are, none and ""
    // respectively, so either can replace an earlier path.
    if (*path && !(*path)->empty()) {
        if (auto runnable = check_external_script(**path); !runnable)
            return std::unexpected(error_answer(runnable.error()));
    }
    return store_setting(*context, always([&](AppSettings & s) { s.external_script_path = *path; }));
}

Answer change_whats_new_last_seen_version(const Invocation & call) {
    SONVERA_TRY(version, args::string(call, "version"));
    SONVERA_TRY(context, setting_context(call));
    // Trimmed once, so the setting and the event carry the same text: " 1.2.0 " is stored and
    // announced as "1.2.0".
    const std::string trimmed = trim_unicode_white_space(*version);
    return store_setting(*context, always([&](AppSettings & s) { s.whats_new_last_seen_version = trimmed; }),
                         [&] {
                             emit_settings_changed(call, *context->services, "whats_new_last_seen_version",
                                                   Value::string(trimmed));
                         });
}

// "auto" and the typing tools installed and usable in the session found at start-up.
Answer get_available_typing_tools(const Invocation & call) {
    auto session = call.app.state<desktop_session::DesktopSession>();
    if (!session)
        return R"(["auto"])";
    // The names are plain identifiers: no escaping needed.
    std::string list;
    // The first name brings the opening bracket and later ones a comma: auto and wtype build
    // ["auto" and then ["auto","wtype", closed after the loop. This relies on at least one name, a
    // place "auto" fills.
    for (const auto & tool : typing_tools::available_typing_tools(*session, typing_tools::installed_on_path()))
        list += (list.empty() ? "[\"" : ",\"") + tool + "\"";
    return list + "]";
}

// Suspending and resuming go straight to the services: no setting is read or written here, and the
// answer is null whatever the services did. The parameter is a plain function pointer, so the
// lambdas passed in cannot capture.
Handler shortcut_sweep(void (*pick)(const SettingServices &)) {
    return [pick](const Invocation & call) -> Answer {
        SONVERA_TRY(services, managed<SettingServices>(call, "services"));
        pick(**services);
        return "null";
    };
}

} // namespace

void install_plain_setting_commands(CommandTable & table) {
    using namespace settings;
    // The loop variable has to stay a reference: a copy would end with its iteration while the
    // handler still refers to it.
    for (const auto & setting : boolean_settings)
        table.set_handler(setting.command, boolean_handler(setting));
    for (const auto & setting : millisecond_settings) {
        table.set_handler(setting.command, [&setting](const Invocation & call) -> Answer {
            SONVERA_TRY(ms, args::u64(call, "ms"));
            SONVERA_TRY(context, setting_context(call));
            return store_setting(*context, always([&](AppSettings & s) { s.*setting.field = *ms; }));
        });
    }
    // Each of these rejects an unknown name. A further strict setting also needs its enumeration
    // among the instantiations in arguments.cpp.
    table.set_handler("change_shortcut_activation_setting",
                      strict_handler("activation", &AppSettings::shortcut_activation));
    table.set_handler("change_language_detection_setting",
                      strict_handler("mode", &AppSettings::language_detection));
    table.set_handler("change_chinese_script_setting",
                      strict_handler("script", &AppSettings::chinese_script));

    table.set_handler("change_sound_theme_setting",
                      lenient_handler("theme", &AppSettings::sound_theme, SoundTheme::marimba,
                                      "Invalid sound theme '{}', defaulting to marimba"));
    table.set_handler("change_paste_method_setting",
                      lenient_handler("method", &AppSettings::paste_method, PasteMethod::ctrl_v,
                                      "Invalid paste method '{}', defaulting to ctrl_v"));
    table.set_handler("change_typing_tool_setting",
                      lenient_handler("tool", &AppSettings::typing_tool, TypingTool::auto_,
                                      "Invalid typing tool '{}', defaulting to auto"));
    table.set_handler("change_clipboard_handling_setting",
                      lenient_handler("handling", &AppSettings::clipboard_handling,
                                      ClipboardHandling::dont_modify,
                                      "Invalid clipboard handling '{}', defaulting to dont_modify"));
    table.set_handler("change_auto_submit_key_setting",
                      lenient_handler("key", &AppSettings::auto_submit_key, AutoSubmitKey::enter,
                                      "Invalid auto submit key '{}', defaulting to enter"));
    // These have handlers of their own because something outside the settings must follow the
    // change: the window theme, the overlay's place or its enabled flag.
    table.set_handler("change_theme_setting", change_theme);
    table.set_handler("change_overlay_position_setting", change_overlay_position);
    table.set_handler("change_overlay_style_setting", change_overlay_style);

    table.set_handler("change_audio_feedback_volume_setting", change_audio_feedback_volume);
    table.set_handler("change_word_correction_threshold_setting", change_word_correction_threshold);
    table.set_handler("change_language_detection_window_setting", change_language_detection_window);
    table.set_handler("change_selected_language_setting", change_selected_language);
    table.set_handler("change_app_language_setting", change_app_language);
    table.set_handler("change_spoken_languages_setting", change_spoken_languages);
    table.set_handler("update_custom_words", update_custom_words);
    table.set_handler("change_external_script_path_setting", change_external_script_path);
    table.set_handler("change_whats_new_last_seen_version_setting", change_whats_new_last_seen_version);

    table.set_handler("get_available_typing_tools", get_available_typing_tools);
    table.set_handler("suspend_all_bindings",
                      shortcut_sweep([](const SettingServices & s) { s.suspend_all_shortcuts(); }));
    table.set_handler("resume_all_bindings",
                      shortcut_sweep([](const SettingServices & s) { s.resume_all_shortcuts(); }));
}

} // namespace sonvera::commands
