#pragma once
// What the setting handlers share: the managed settings and services, the one load-change-save step with
// its answer, and the "settings-changed" event.

#include "commands/settings_table/setting_services.h"
#include "commands/table/command_table.h"
#include "settings/store.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sonvera::commands {

template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const Invocation & call, std::string_view key) {
    auto value = call.app.state<T>();
    if (!value)
        return std::unexpected(error_answer(state_not_managed_text(key, call.command)));
    return value;
}

struct SettingContext {
    std::shared_ptr<settings::SettingsEnvironment> env;
    std::shared_ptr<SettingServices> services;
};
std::expected<SettingContext, std::string> setting_context(const Invocation & call);

using Change = std::function<std::expected<void, std::string>(settings::AppSettings &)>;

// Load, change and save under the settings lock. A refused change writes nothing and answers its text.
// Once the change is made the record is in force for this run even when the file could not be written,
// so `after` (side effects, events) runs; a failed save is then the answer.
Answer store_setting(const SettingContext & context, const Change & change,
                     const std::function<void()> & after = {});

// A change that cannot be refused.
template <class F> Change always(F set) {
    return [set = std::move(set)](settings::AppSettings & s) -> std::expected<void, std::string> {
        set(s);
        return {};
    };
}

void emit_settings_changed(const Invocation & call, const SettingServices & services,
                           std::string_view setting, json::Value value);

// Unwraps one value or ends the handler with its rejection.
#define SONVERA_TRY(name, expression)                                                                        \
    auto name = (expression);                                                                                \
    if (!name)                                                                                               \
        return std::unexpected(std::move(name.error()));

} // namespace sonvera::commands
