/*
 * Changes one binding as a small transaction over two places, the live registration and the stored
 * settings. The old combination is unregistered, the new text is validated and registered, and the
 * settings are written last, so a stored change has passed registration. Each failure after the
 * unregistering puts the old binding back before it returns. Resetting a binding is the same
 * change with the binding's default as the text.
 */
#include "commands/shortcut_table/binding_commands.h"

#include "secure_input/fallback.h"
#include "settings/defaults.h"
#include "settings/json_forms.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace sonvera::commands {
namespace {

using shortcut::shortcut_log;

// Empty text counts as blank too, since all_of is true for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which the bytes of non-ASCII text
// can be where char is signed.
bool blank(const std::string & text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A refusal carried inside a normal response, with success false and no binding, as opposed to the
// std::unexpected results that fail the whole command.
BindingResponse failed(std::string error) {
    return BindingResponse{false, std::nullopt, std::move(error)};
}

// Stores one binding; on failure the caller's registration is taken back by it.
std::expected<void, std::string> store_binding(desktop::App & app,
                                               const settings::ShortcutBinding & binding) {
    auto saved =
        shortcut::change_settings(app, [&](settings::AppSettings & s) { s.bindings[binding.id] = binding; });
    if (!saved)
        shortcut_log().error("change_binding error: Failed to save the binding '{}': {}", binding.id,
                             saved.error());
    return saved;
}

} // namespace

json::Value to_json(const BindingResponse & response) {
    using json::Value;
    json::Object o;
    o.add("success", Value::boolean(response.success));
    // Both optional members are written even when absent, as null, so the object has the same
    // three keys on success and on failure.
    o.add("binding", response.binding ? settings::binding_to_json(*response.binding) : Value::null());
    o.add("error", response.error ? Value::string(*response.error) : Value::null());
    return Value::object(std::move(o));
}

// Runs when an error is already on its way to the caller, so a second failure is logged and not
// returned.
void restore_previous_binding(desktop::App & app, const settings::ShortcutBinding & prev) {
    if (auto done = shortcut::register_shortcut(app, prev); !done)
        shortcut_log().error("Failed to restore previous binding '{}' ({}): {}", prev.id,
                             prev.current_binding, done.error());
}

std::expected<BindingResponse, std::string> apply_binding_change(desktop::App & app, const std::string & id,
                                                                 const std::string & text) {
    if (blank(text))
        return std::unexpected(std::string("Binding cannot be empty"));
    auto record = shortcut::current_settings(app);
    if (!record)
        return std::unexpected(record.error());
    // `prev` is both the template for the new record and what the rollback registers. It comes
    // from the settings, or from the defaults when the settings lack this id; an id unknown to
    // both is refused before anything is changed.
    settings::ShortcutBinding prev;
    if (auto found = record->bindings.find(id); found != record->bindings.end()) {
        prev = found->second;
    } else {
        auto defaults = settings::default_bindings();
        auto fallback = defaults.find(id);
        if (fallback == defaults.end()) {
            auto message = fmt::format("Binding with id '{}' not found in defaults", id);
            shortcut_log().warn("change_binding error: {}", message);
            return failed(message);
        }
        shortcut_log().warn("Binding '{}' not found in settings, creating from defaults", id);
        prev = fallback->second;
    }
    auto updated = prev;
    // Only the combination changes; the other fields, default_binding among them, carry over, so a
    // later reset still finds its target.
    updated.current_binding = text;

    // The cancel binding is registered only while a dictation records; the next one picks the text up.
    // A desktop that binds the shortcuts itself is asked now, so that a refusal is the answer.
    if (id == "cancel" && record->bindings.contains(id)) {
        if (auto road = app.state<shortcut::DesktopShortcutRoad>())
            if (auto bound = road->bind(updated); !bound) {
                auto message = "Failed to register shortcut: " + bound.error();
                shortcut_log().error("change_binding error: {}", message);
                return failed(message);
            }
        // Stored after the desktop accepted the binding, so a refusal leaves the settings as they
        // were. Without a desktop road, storing is the whole change.
        if (auto saved = store_binding(app, updated); !saved)
            return failed("Failed to save the binding: " + saved.error());
        secure_input::reconcile_secure_input_fallback(app);
        return BindingResponse{true, updated, std::nullopt};
    }

    // A failure here does not stop the change; the old combination may not have been registered at
    // all.
    if (auto done = shortcut::unregister_shortcut(app, prev); !done)
        shortcut_log().error("change_binding error: {}", "Failed to unregister shortcut: " + done.error());
    // Checked against the implementation read at the start. The old combination is already out at
    // this point, so even an invalid text has to restore it.
    if (auto valid =
            shortcut::validate_shortcut_for_implementation(app, text, record->keyboard_implementation);
        !valid) {
        shortcut_log().warn("change_binding validation error: {}", valid.error());
        restore_previous_binding(app, prev);
        return std::unexpected(valid.error());
    }
    if (auto done = shortcut::register_shortcut(app, updated); !done) {
        auto message = "Failed to register shortcut: " + done.error();
        shortcut_log().error("change_binding error: {}", message);
        restore_previous_binding(app, prev);
        return failed(message);
    }
    if (auto saved = store_binding(app, updated); !saved) {
        // Registered but not stored: the old combination goes back, so what triggers matches the store.
        (void)shortcut::unregister_shortcut(app, updated);
        restore_previous_binding(app, prev);
        return failed("Failed to save the binding: " + saved.error());
    }
    secure_input::reconcile_secure_input_fallback(app);
    return BindingResponse{true, updated, std::nullopt};
}

std::expected<BindingResponse, std::string> reset_binding(desktop::App & app, const std::string & id) {
    auto record = shortcut::current_settings(app);
    if (!record)
        return std::unexpected(record.error());
    auto found = record->bindings.find(id);
    // Stricter than the change itself: an id missing from the settings is an error here, even when
    // the defaults know it.
    if (found == record->bindings.end())
        return std::unexpected(fmt::format("Binding with id '{}' not found", id));
    return apply_binding_change(app, id, found->second.default_binding);
}

} // namespace sonvera::commands
