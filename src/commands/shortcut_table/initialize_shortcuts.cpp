/*
 * Chooses one of three ways to bind the shortcuts at start: the desktop portal, the key library,
 * or the global-shortcut service, which also serves as the fallback. Whichever was taken, the
 * application is then marked as initialised and the secure-input fallback is reconciled. The mark
 * is what turns a later call into a mere log line.
 */
#include "commands/shortcut_table/initialize_shortcuts.h"

#include "commands/settings_table/log.h"
#include "desktop_session/session.h"
#include "portal_shortcuts/app_road.h"
#include "secure_input/fallback.h"
#include "session_defaults/session_defaults.h"
#include "settings/json_forms.h"
#include "settings/log.h"
#include "shortcut/log.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"
#include "user_notice/user_notice.h"

#include <fmt/format.h>

namespace sonvera::commands {
namespace {

// On X11 a binding another client (the window manager) holds would reach that client too: its menu
// takes the keyboard and the text goes there. Asked before our own grabs exist.
void prompt_for_held_bindings(desktop::App & app, const settings::AppSettings & record) {
    // One notice per held binding. If the display gives no answer, the binding counts as not held,
    // so the user is not warned on a guess.
    for (const auto & binding : shortcut::startup_bindings(record)) {
        if (!session_defaults::held_on_x_display(binding.current_binding).value_or(false))
            continue;
        const auto keys = session_defaults::key_text(binding.current_binding);
        user_notice::show_user_notice(
            app,
            {user_notice::UserNotice::Level::error, fmt::format("Another application holds {}", keys),
             fmt::format("The shortcut '{}' ({}) also reaches another application, most likely the window "
                         "manager, which takes the keyboard. Pick another shortcut in Settings, General.",
                         binding.name, keys)});
    }
}

} // namespace

void initialize_shortcuts(desktop::App & app) {
    auto & log = target_log("tarvo_app_lib::commands");
    if (shortcut::shortcuts_initialized(app)) {
        log.debug("Shortcuts already initialized");
        return;
    }
    auto record = shortcut::current_settings(app);
    if (record)
        settings::settings_log().debug("Loaded settings: {}", settings::debug_text(*record));
    auto session = app.state<desktop_session::DesktopSession>();
    // The session may be absent; that counts as no portal.
    const bool through_portal = session && desktop_session::shortcuts_through_portal(*session);
    // Limited to X11 or an unknown session: a Wayland session and the portal route both skip it,
    // as do settings that could not be read. It has to stay ahead of the registrations below, or
    // our own grabs would be found as held.
    if (record && !through_portal && (!session || !session->wayland))
        prompt_for_held_bindings(app, *record);
    // The portal takes precedence over the stored implementation, so a stored tarvo_keys has no
    // effect on such a desktop.
    if (through_portal) {
        shortcut::shortcut_log().info("Binding the shortcuts through the desktop portal");
        portal_shortcuts::start_portal_shortcuts(app);
    } else if (record && record->keyboard_implementation == settings::KeyboardImplementation::tarvo_keys) {
        if (auto started = shortcut::init_tarvo_keys_shortcuts(app); !started) {
            shortcut::shortcut_log().error("Failed to initialize tarvo-keys shortcuts: {}", started.error());
            shortcut::shortcut_log().warn(
                "Falling back to the global-shortcut service and saving that choice in the settings");
            // With the choice saved, the next start goes straight to the global-shortcut service.
            // If saving fails, this run still uses the service and the next start tries the key
            // library again.
            if (auto saved = shortcut::change_settings(app,
                                                       [](settings::AppSettings & s) {
                                                           s.keyboard_implementation =
                                                               settings::KeyboardImplementation::os_shortcuts;
                                                       });
                !saved)
                shortcut::shortcut_log().error("Failed to save the keyboard implementation: {}",
                                               saved.error());
            shortcut::init_os_shortcuts(app);
        }
    } else {
        // Also taken when the settings could not be read, since `record` is then empty and no
        // implementation is known.
        shortcut::init_os_shortcuts(app);
    }
    // Set after each of the branches, including the fallback, so a failed key library is not
    // started again by a repeated call.
    app.manage(std::make_shared<shortcut::ShortcutsInitialized>());
    secure_input::reconcile_secure_input_fallback(app);
    log.info("Shortcuts initialized successfully");
}

} // namespace sonvera::commands
