/*
 * Decides whether the environment switches the updater off, words the refusal of update checks,
 * gathers the setting commands into one table and applies stored settings to the running
 * application at start-up. The environment's verdict reaches the refusal through the default hook
 * in SettingServices. The start-up step depends on the settings environment and the services being
 * registered in the application's managed state beforehand; without either it changes nothing.
 */
#include "commands/settings_table/setting_commands.h"

#include "commands/settings_table/setting_services.h"
#include "commands/settings_table/window_appliers.h"
#include "logging/levels.h"
#include "settings/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

namespace sonvera::commands {

bool updater_disabled_by_value(const char * value) {
    if (!value)
        return false;
    std::string text(value);
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    // Text of nothing but white space has no first position and becomes empty, which keeps the
    // updater on. " Off\n" becomes "off" and does the same, while "1" switches it off.
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
}

bool updater_disabled_by_env() {
    static const bool disabled = updater_disabled_by_value(std::getenv("TARVO_DISABLE_UPDATER"));
    return disabled;
}

std::optional<std::string> update_checks_refusal(bool disabled_by_env, bool update_feed_available) {
    if (disabled_by_env)
        return "Update checks are disabled by system configuration (TARVO_DISABLE_UPDATER)";
    if (!update_feed_available)
        return "Update checks are not available: this platform has no update feed";
    return std::nullopt;
}

std::uint64_t SettingServices::system_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void install_setting_commands(CommandTable & table) {
    install_plain_setting_commands(table);
    install_post_process_commands(table);
    install_accelerator_commands(table);
    install_vad_commands(table);
    install_desktop_roads_commands(table);
}

void apply_settings_at_startup(desktop::App & app) {
    auto env = app.state<settings::SettingsEnvironment>();
    auto services = app.state<SettingServices>();
    if (!env || !services)
        return;
    // When the settings cannot be read, the theme and both switches keep their present values.
    auto loaded = settings::get_settings(*env);
    if (!loaded)
        return;
    apply_window_theme(app, *services, loaded->theme);
    logging::WEBVIEW_LOG_ENABLED.store(loaded->debug_mode);
    OVERLAY_ENABLED.store(loaded->overlay_style != settings::OverlayStyle::none);
}

} // namespace sonvera::commands
