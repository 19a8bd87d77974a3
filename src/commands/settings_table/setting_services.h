#pragma once
// What the setting commands act on besides the settings store: the process-wide overlay switch, and the
// components a changed setting is handed to. Each hook does nothing until the component that owns it is
// wired in at start-up (the tray, launch at login, the shortcut back ends, the engine).

#include "commands/settings_table/window_requests.h"
#include "settings/records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::commands {

// Whether the overlay's live notices (level, recording ready) are sent: the overlay style is not "none".
// Set at start-up and by change_overlay_style_setting only.
inline std::atomic<bool> OVERLAY_ENABLED{true};

// Whether TARVO_DISABLE_UPDATER switches the updater off, decided once per process: the value trimmed and
// lower-cased; unset, "", "0", "no", "off" and "false" keep it on.
bool updater_disabled_by_env();
bool updater_disabled_by_value(const char * value);
// Why update checks cannot be switched on, or none when they can. The variable is named only when it is
// what locks them; otherwise a platform without an update feed says so.
std::optional<std::string> update_checks_refusal(bool disabled_by_env, bool update_feed_available);

struct SettingServices {
    std::function<void(bool enabled)> apply_autostart = [](bool) {};
    std::function<void(bool visible)> set_tray_visibility = [](bool) {};
    std::function<void()> sync_tray = [] {};
    // Whether the tray icon is up and a tray host shows it; without one the window is the way back.
    std::function<bool()> tray_icon_shown = [] { return false; };

    std::function<void()> suspend_all_shortcuts = [] {};
    std::function<void()> resume_all_shortcuts = [] {};
    // One binding with the given back end; the outcome is the back end's to log.
    std::function<void(const settings::ShortcutBinding &, settings::KeyboardImplementation)>
        register_shortcut = [](const settings::ShortcutBinding &, settings::KeyboardImplementation) {};
    std::function<void(const settings::ShortcutBinding &, settings::KeyboardImplementation)>
        unregister_shortcut = [](const settings::ShortcutBinding &, settings::KeyboardImplementation) {};
    std::function<void()> reconcile_secure_input_fallback = [] {};

    std::function<std::optional<std::string>()> update_checks_refusal = [] {
        return commands::update_checks_refusal(updater_disabled_by_env(), true);
    };

    // The overlay's logical top-left on the monitor under the pointer for a window of the given logical
    // size, by the stored overlay position; none when no monitor is found.
    std::function<std::optional<LogicalPosition>(double width, double height)>
        overlay_position_on_cursor_monitor = [](double, double) { return std::optional<LogicalPosition>(); };
    std::shared_ptr<WindowRequests> windows = gtk_window_requests();

    // Lifts the engine's GPU-unavailable mark (it logs when the mark was set).
    std::function<void(const std::string & reason)> clear_gpu_unavailable = [](const std::string &) {};

    // Sends an event to every window.
    std::function<void(desktop::App &, std::string_view event, std::string payload_json)> emit =
        [](desktop::App & app, std::string_view event, std::string payload) {
            app.emit(event, std::move(payload));
        };

    // Wall-clock milliseconds since the Unix epoch, for prompt identifiers.
    std::function<std::uint64_t()> now_ms = system_now_ms;
    static std::uint64_t system_now_ms();
};

} // namespace sonvera::commands
