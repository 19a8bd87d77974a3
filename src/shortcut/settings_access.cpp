/*
 * Finds the settings environment in the application's managed state and passes the request to the
 * store. Both functions return an error when no environment is managed, so code that runs before
 * the store is set up must handle that result.
 */
#include "shortcut/settings_access.h"

#include "settings/store.h"

namespace sonvera::shortcut {

std::expected<settings::AppSettings, std::string> current_settings(desktop::App & app) {
    auto env = app.state<settings::SettingsEnvironment>();
    if (!env)
        return std::unexpected(std::string("the settings store is not initialized"));
    return settings::get_settings(*env);
}

std::expected<void, std::string>
change_settings(desktop::App & app, const std::function<void(settings::AppSettings &)> & change) {
    auto env = app.state<settings::SettingsEnvironment>();
    if (!env)
        return std::unexpected(std::string("the settings store is not initialized"));
    return settings::update_settings(*env, change);
}

} // namespace sonvera::shortcut
