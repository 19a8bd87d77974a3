/*
 * Moves the shortcuts from one keyboard implementation to the other while the application runs.
 * The bindings are unregistered with the old one, the choice is saved, and then either the key
 * library is started for the first time or each binding is checked and registered with the new
 * one. Bindings the new implementation cannot express fall back to their defaults and are reported
 * to the caller. A key library that fails to start sends the choice back to the global-shortcut
 * service.
 */
#include "commands/shortcut_table/implementation_switch.h"

#include "secure_input/fallback.h"
#include "settings/defaults.h"
#include "settings/enums.h"
#include "settings/json_forms.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"
#include "json/writer.h"

#include <hotkeys/key_library.h>

namespace sonvera::commands {
namespace {

using settings::KeyboardImplementation;
using shortcut::shortcut_log;

std::string_view stored_text(KeyboardImplementation implementation) {
    return settings::json_name(implementation);
}
std::string_view log_name(KeyboardImplementation implementation) {
    return settings::debug_name(implementation);
}

// Tells listeners of "settings-changed" which setting moved and to what; if the payload cannot be
// written as JSON, no event goes out.
void emit_switched(desktop::App & app, const std::string & value) {
    json::Object payload;
    payload.add("setting", json::Value::string("keyboard_implementation"));
    payload.add("value", json::Value::string(value));
    if (auto text = json::write(json::Value::object(std::move(payload))))
        app.emit("settings-changed", std::move(*text));
}

} // namespace

json::Value to_json(const ImplementationChangeResult & result) {
    json::Object o;
    o.add("success", json::Value::boolean(result.success));
    o.add("reset_bindings", settings::strings_to_json_array(result.reset_bindings));
    return json::Value::object(std::move(o));
}

std::expected<std::string, std::string> get_keyboard_implementation(desktop::App & app) {
    auto record = shortcut::current_settings(app);
    if (!record)
        return std::unexpected(record.error());
    return std::string(stored_text(record->keyboard_implementation));
}

std::expected<ImplementationChangeResult, std::string>
change_keyboard_implementation_setting(desktop::App & app, const std::string & implementation) {
    auto record = shortcut::current_settings(app);
    if (!record)
        return std::unexpected(record.error());
    const auto old = record->keyboard_implementation;
    // Unknown text counts as os_shortcuts. With tarvo_keys in force, "abc" therefore logs a
    // warning and switches to os_shortcuts; with os_shortcuts in force it warns and ends at the
    // equality check below.
    auto wanted = KeyboardImplementation::os_shortcuts;
    if (implementation == stored_text(KeyboardImplementation::tarvo_keys))
        wanted = KeyboardImplementation::tarvo_keys;
    else if (implementation != stored_text(KeyboardImplementation::os_shortcuts))
        shortcut_log().warn("Invalid keyboard implementation '{}', using {} instead", implementation,
                            log_name(KeyboardImplementation::os_shortcuts));
    // Nothing to switch: the answer is success with an empty reset list, and no registration is
    // touched.
    if (wanted == old)
        return ImplementationChangeResult{};
    shortcut_log().info("Switching keyboard implementation from {} to {}", log_name(old), log_name(wanted));

    // Has to come before the save and names `old` explicitly, since the registrations to remove
    // belong to the implementation being left. The cancel binding is skipped because it is
    // registered only while a dictation records. One binding that fails to unregister does not
    // hold up the rest.
    for (auto & [id, binding] : shortcut::load_bindings(app)) {
        if (id == "cancel")
            continue;
        if (auto done = shortcut::unregister_with(app, binding, old); !done)
            shortcut_log().warn("Failed to unregister shortcut '{}' during switch: {}", id, done.error());
    }
    if (auto saved = shortcut::change_settings(
            app, [&](settings::AppSettings & s) { s.keyboard_implementation = wanted; });
        !saved)
        return std::unexpected("Failed to save the keyboard implementation: " + saved.error());

    // Three ways on from here: os_shortcuts goes to the loop below, tarvo_keys with its state
    // already present does too, and tarvo_keys without that state starts the library and returns
    // from this branch.
    if (wanted == KeyboardImplementation::os_shortcuts) {
        secure_input::reconcile_secure_input_fallback(app);
    } else if (!app.state<hotkeys::TarvoKeysState>()) {
        if (auto started = shortcut::init_tarvo_keys_shortcuts(app); !started) {
            shortcut_log().error("Failed to initialize TarvoKeys: {}", started.error());
            (void)shortcut::change_settings(app, [](settings::AppSettings & s) {
                // The choice was saved before the start was tried, so it has to be turned back.
                // The outcome of this write is dropped, as the start failure is what the caller
                // gets.
                s.keyboard_implementation = KeyboardImplementation::os_shortcuts;
            });
            secure_input::reconcile_secure_input_fallback(app);
            shortcut::init_os_shortcuts(app);
            return std::unexpected("Failed to initialize TarvoKeys: " + started.error() +
                                   ". The global-shortcut implementation was restored.");
        }
        secure_input::reconcile_secure_input_fallback(app);
        // No binding was checked on this path, so the reset list is empty.
        return ImplementationChangeResult{};
    }

    ImplementationChangeResult result;
    auto defaults = settings::default_bindings();
    // Read again because `record` predates the save.
    auto current = shortcut::current_settings(app);
    if (!current)
        return std::unexpected(current.error());
    std::map<std::string, settings::ShortcutBinding> resets;
    for (auto & [id, fallback] : defaults) {
        // The post-processing shortcut is registered only while that feature is on; when it is
        // off, its binding is neither checked nor reset.
        if (id == "cancel" || (id == "transcribe_with_post_process" && !current->post_process_enabled))
            continue;
        auto stored = current->bindings.find(id);
        // A copy, so a reset changes the combination and keeps the stored record's other fields.
        // An id the settings lack is taken from the defaults.
        auto binding = stored != current->bindings.end() ? stored->second : fallback;
        if (auto valid = shortcut::validate_shortcut_for_implementation(app, binding.current_binding, wanted);
            !valid) {
            shortcut_log().info("Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                                binding.current_binding, log_name(wanted), valid.error());
            // For example, a stored combination that `wanted` rejects is replaced by the default's
            // current_binding, noted in `resets` for the save and in the result for the caller,
            // and then registered below like any valid one.
            binding.current_binding = fallback.current_binding;
            resets[id] = binding;
            result.reset_bindings.push_back(id);
        }
        // A failed registration is logged and the loop goes on, so one refused combination does
        // not cost the user the others.
        if (auto done = shortcut::register_with(app, binding, wanted); !done)
            shortcut_log().error("Failed to register shortcut '{}' for {}: {}", id, log_name(wanted),
                                 done.error());
    }
    // The resets are collected and written in one change after the loop. If that write fails, the
    // switch still answers success and the new registrations stay.
    if (!resets.empty()) {
        auto saved = shortcut::change_settings(app, [&](settings::AppSettings & s) {
            for (auto & [id, binding] : resets)
                s.bindings[id] = binding;
        });
        if (!saved)
            shortcut_log().error("Failed to save the bindings reset for {}: {}", log_name(wanted),
                                 saved.error());
    }
    secure_input::reconcile_secure_input_fallback(app);
    emit_switched(app, implementation);
    shortcut_log().info("Keyboard implementation switched to {}", log_name(wanted));
    return result;
}

} // namespace sonvera::commands
