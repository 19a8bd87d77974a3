/*
 * Takes a shortcut event from the plugin, drops it if it belongs to another shortcut, and routes
 * it by binding id. The two transcribe bindings go to the coordinator, cancel has a rule of its
 * own, and the rest start or stop their action. The routing step reaches the app only through the
 * callbacks and pointer in BindingRoute, so it needs no App itself.
 */
#include "shortcut/dispatch.h"

#include "shortcut/log.h"
#include "shortcut/settings_access.h"

namespace sonvera::shortcut {

// Splits off whole seconds first: 1500 becomes 1 s plus 500 * 1,000,000 ns, together 1.5 s.
std::chrono::nanoseconds hold_threshold(std::uint64_t milliseconds) {
    return std::chrono::seconds(milliseconds / 1000) +
           std::chrono::nanoseconds((milliseconds % 1000) * 1'000'000);
}

void route_binding_event(const BindingRoute & route, const std::string & binding_id,
                         const std::string & hotkey, bool is_pressed) {
    // Asked for at each event, before the binding id is looked at; without settings no binding
    // runs, cancel included.
    auto settings = route.settings();
    if (!settings) {
        handler_log().warn("Shortcut '{}' dropped: the settings cannot be read: {}", binding_id,
                           settings.error());
        return;
    }
    if (binding_id == "transcribe_with_post_process" || binding_id == "transcribe") {
        if (!route.coordinator) {
            handler_log().warn("TranscriptionCoordinator is not initialized");
            return;
        }
        route.coordinator->send_input(binding_id, hotkey, is_pressed, settings->shortcut_activation,
                                      hold_threshold(settings->hold_threshold_ms), false);
        return;
    }
    const auto * action = actions::find_action(binding_id);
    if (!action) {
        handler_log().warn(
            "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}", binding_id,
            hotkey, is_pressed);
        return;
    }
    if (binding_id == "cancel") {
        // Only the press counts, and only during a recording; an empty is_recording callback
        // counts as not recording.
        if (is_pressed && route.is_recording && route.is_recording())
            route.run_action(*action, true, binding_id, hotkey);
        return;
    }
    route.run_action(*action, is_pressed, binding_id, hotkey);
}

void dispatch_binding_event(desktop::App & app, const std::string & binding_id, const std::string & hotkey,
                            bool is_pressed) {
    auto host = app.state<actions::DictationHost>();
    // The callbacks borrow app, host and audio by reference, so this route must not outlive the
    // call.
    BindingRoute route;
    route.settings = [&app] { return current_settings(app); };
    route.coordinator = app.state<transcription_coordinator::TranscriptionCoordinator>();
    auto audio = app.state<audio::AudioRecordingManager>();
    route.is_recording = [&audio] { return audio && audio->is_recording(); };
    route.run_action = [&host](const actions::ShortcutAction & action, bool start, const std::string & id,
                               const std::string & text) {
        // A missing host is noticed only here, so it does not stop the transcribe bindings, which
        // never reach run_action.
        if (!host) {
            handler_log().warn("Shortcut '{}' dropped: the dictation host is not initialized", id);
            return;
        }
        if (start)
            action.start(*host, id, text);
        else
            action.stop(*host, id, text);
    };
    route_binding_event(route, binding_id, hotkey, is_pressed);
}

void on_plugin_shortcut_event(const PluginHandlerState & captured, desktop::App & app,
                              const PluginShortcut & shortcut, ShortcutState state) {
    if (!same_shortcut(shortcut, captured.shortcut))
        return;
    auto text = format_plugin_shortcut(shortcut);
    const bool pressed = state == ShortcutState::Pressed;
    plugin_log().debug("Global shortcut event: binding={}, shortcut={}, state={}", captured.binding_id, text,
                       pressed ? "Pressed" : "Released");
    dispatch_binding_event(app, captured.binding_id, text, pressed);
}

} // namespace sonvera::shortcut
