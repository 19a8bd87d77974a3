#pragma once
// One binding's key combination with either implementation: the desktop host's global-shortcut service
// ("os_shortcuts") or the key library's manager thread ("tarvo_keys"), its validation for each, and the
// suspension of every binding while the settings page captures a new combination.

#include "settings/records.h"

#include <desktop/app.h>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sonvera::shortcut {

using Outcome = std::expected<void, std::string>;

// Where the desktop binds the shortcuts itself (the portal on Wayland), managed by the application in
// place of the key grabs: registering a binding lets its activations through (binding its combination
// first when the desktop holds another one), unregistering holds them back, and `bind` only changes
// the combination the desktop holds.
struct DesktopShortcutRoad {
    std::function<Outcome(const settings::ShortcutBinding &)> register_binding;
    std::function<Outcome(const settings::ShortcutBinding &)> unregister_binding;
    std::function<Outcome(const settings::ShortcutBinding &)> bind;
};

inline constexpr std::string_view function_key_message = "The fn key is not supported by global shortcuts";
inline constexpr std::string_view main_key_message = "A global shortcut must include a main key (a letter, a "
                                                     "number, an F-key or the like) besides its modifiers";

// The global-shortcut service parses on the main thread, hence the application handle.
Outcome validate_plugin_shortcut(desktop::App & app, std::string_view text);
Outcome validate_shortcut_for_implementation(desktop::App & app, std::string_view text,
                                             settings::KeyboardImplementation implementation);

Outcome register_plugin_shortcut(desktop::App & app, settings::ShortcutBinding binding);
Outcome unregister_plugin_shortcut(desktop::App & app, settings::ShortcutBinding binding);
Outcome register_tarvo_keys_shortcut(desktop::App & app, settings::ShortcutBinding binding);
Outcome unregister_tarvo_keys_shortcut(desktop::App & app, settings::ShortcutBinding binding);
// With the implementation the settings name at the moment of the call.
Outcome register_shortcut(desktop::App & app, settings::ShortcutBinding binding);
Outcome unregister_shortcut(desktop::App & app, settings::ShortcutBinding binding);
// With the given implementation, whatever the settings say; with the desktop's road where one is managed.
Outcome register_with(desktop::App & app, settings::ShortcutBinding binding,
                      settings::KeyboardImplementation implementation);
Outcome unregister_with(desktop::App & app, settings::ShortcutBinding binding,
                        settings::KeyboardImplementation implementation);

// The bindings map as stored now (empty when the settings cannot be read).
std::map<std::string, settings::ShortcutBinding> load_bindings(desktop::App & app);

void suspend_all_shortcuts(desktop::App & app);
void resume_all_shortcuts(desktop::App & app);

} // namespace sonvera::shortcut
