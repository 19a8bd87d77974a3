/*
 * Chooses the bindings to register at start-up and hands them to one of two implementations. Both
 * entry points read the stored settings and pass them through startup_bindings. init_os_shortcuts
 * then registers the bindings one by one, while init_tarvo_keys_shortcuts gives the library the
 * whole list with a callback that leads to dispatch_binding_event. Unreadable settings end the
 * former, but the latter goes on with an empty list.
 */
#include "shortcut/startup.h"

#include "settings/defaults.h"
#include "settings/json_forms.h"
#include "settings/log.h"
#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"

#include <hotkeys/key_library.h>

namespace sonvera::shortcut {

bool shortcuts_initialized(desktop::App & app) {
    return app.state<ShortcutsInitialized>() != nullptr;
}

std::vector<settings::ShortcutBinding> startup_bindings(const settings::AppSettings & record) {
    std::vector<settings::ShortcutBinding> chosen;
    // The default map decides which identifiers count: a stored binding with an identifier unknown
    // to it is not registered, and a default missing from the record is registered with its
    // default combination.
    for (auto & [id, fallback] : settings::default_bindings()) {
        if (id == "cancel" || (id == "transcribe_with_post_process" && !record.post_process_enabled))
            continue;
        auto stored = record.bindings.find(id);
        chosen.push_back(stored != record.bindings.end() ? stored->second : fallback);
    }
    return chosen;
}

namespace {

std::expected<settings::AppSettings, std::string> loaded_for_startup(desktop::App & app) {
    auto record = current_settings(app);
    if (record)
        settings::settings_log().debug("Loaded settings: {}", settings::debug_text(*record));
    return record;
}

} // namespace

void init_os_shortcuts(desktop::App & app) {
    auto record = loaded_for_startup(app);
    if (!record) {
        plugin_log().error("Cannot register the shortcuts: {}", record.error());
        return;
    }
    for (auto & binding : startup_bindings(*record))
        if (auto done = register_plugin_shortcut(app, binding); !done)
            plugin_log().error("Failed to register shortcut {} during init: {}", binding.id, done.error());
}

std::expected<void, std::string> init_tarvo_keys_shortcuts(desktop::App & app) {
    auto record = current_settings(app);
    std::vector<hotkeys::StartupBinding> bindings;
    if (record) {
        for (auto & binding : startup_bindings(*record))
            bindings.push_back({binding.id, binding.current_binding});
    } else {
        // No return here: the library still starts, without bindings, because later registrations
        // need its managed state.
        shortcut_log().error("Cannot read the bindings for the key library: {}", record.error());
    }
    // The library's callback may outlast the application, so it holds a weak pointer and drops
    // events once the application is gone.
    auto weak = std::weak_ptr<desktop::App>(app.shared_from_this());
    hotkeys::init_tarvo_keys_shortcuts(
        [weak](const std::string & id, const std::string & hotkey, bool pressed) {
            if (auto alive = weak.lock())
                dispatch_binding_event(*alive, id, hotkey, pressed);
        },
        bindings,
        [&app](std::shared_ptr<hotkeys::TarvoKeysState> state) { return app.manage(state) == state; });
    return {};
}

} // namespace sonvera::shortcut
