/*
 * Finds what a setting handler needs, runs its change through the settings store and builds the
 * event that tells of it. A handler gets its context first, then passes it to store_setting, whose
 * follow-up step may send the event.
 */
#include "commands/settings_table/handler_support.h"

#include "json/writer.h"

namespace sonvera::commands {

std::expected<SettingContext, std::string> setting_context(const Invocation & call) {
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(services, managed<SettingServices>(call, "services"));
    return SettingContext{std::move(*env), std::move(*services)};
}

Answer store_setting(const SettingContext & context, const Change & change,
                     const std::function<void()> & after) {
    // Tells two failures apart: still false when the settings did not load or the change was
    // refused, true when the change was made and only the save failed.
    bool changed = false;
    auto stored = settings::try_update_settings(
        *context.env, [&](settings::AppSettings & s) -> std::expected<void, std::string> {
            auto accepted = change(s);
            changed = accepted.has_value();
            return accepted;
        });
    // Not loaded, or refused: nothing was written.
    if (!changed)
        return std::unexpected(error_answer(stored.error()));
    if (after)
        after();
    if (!stored)
        return std::unexpected(error_answer("Failed to save settings: " + stored.error()));
    return "null";
}

void emit_settings_changed(const Invocation & call, const SettingServices & services,
                           std::string_view setting, json::Value value) {
    json::Value payload = json::Value::object(
        {{"setting", json::Value::string(std::string(setting))}, {"value", std::move(value)}});
    // A payload that cannot be written is dropped without an error, and the stored setting stays.
    if (auto text = json::write(payload))
        services.emit(call.app, "settings-changed", std::move(*text));
}

} // namespace sonvera::commands
