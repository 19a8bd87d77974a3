/*
 * Connects the shortcut bindings in the settings to the portal, and the portal's key events back
 * to the application. The start-up bindings are collected first, then the road objects are handed
 * to the application, and last a detached thread binds the shortcuts, since that can wait on the
 * user. Later registrations pass through functions that send the id "cancel" to `HeldBackBindings`
 * and other ids to `PortalRoad`. Events from both use the same callback, which posts them to the
 * main thread for dispatch.
 */
#include "portal_shortcuts/app_road.h"

#include "portal_shortcuts/held_back.h"
#include "session_defaults/session_defaults.h"
#include "user_notice/user_notice.h"

#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>
#include <thread>

namespace sonvera::portal_shortcuts {
namespace {

// The name serves as the portal's description, and a binding with an empty name falls back to its
// own description. `current_binding` becomes the trigger.
PortalShortcut portal_shortcut(const settings::ShortcutBinding & binding) {
    return {binding.id, binding.name.empty() ? binding.description : binding.name, binding.current_binding};
}

// Bound only while a dictation records, as the key grabs of X11 are.
bool held_back(const std::string & id) {
    return id == "cancel";
}

} // namespace

void start_portal_shortcuts(desktop::App & app) {
    auto record = shortcut::current_settings(app);
    // Without settings nothing is managed, so no desktop road exists after this return.
    if (!record) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", record.error());
        return;
    }
    std::vector<PortalShortcut> shortcuts;
    std::set<std::string> enabled;
    for (const auto & binding : shortcut::startup_bindings(*record)) {
        shortcuts.push_back(portal_shortcut(binding));
        enabled.insert(binding.id);
    }

    // Weak, because objects managed by the application keep this callback, and a strong pointer in
    // it would make the application hold itself alive.
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    auto on_event = [weak](const std::string & id, const std::string & combination, bool pressed) {
        if (auto alive = weak.lock())
            alive->post_to_main([weak, id, combination, pressed] {
                // Locked a second time, as the application may have gone between the posting and
                // this call.
                if (auto app = weak.lock())
                    shortcut::dispatch_binding_event(*app, id, combination, pressed);
            });
    };
    auto road = app.manage(std::make_shared<PortalRoad>(on_event));
    auto moments = app.manage(std::make_shared<HeldBackBindings>(on_event));
    std::weak_ptr<PortalRoad> weak_road = road;
    std::weak_ptr<HeldBackBindings> weak_moments = moments;
    // The answer to enabling or changing a binding once the road is gone. Disabling succeeds even
    // then, since nothing is left to unbind.
    auto gone = [] { return std::unexpected(std::string("The desktop portal's shortcut road has ended")); };
    app.manage(std::make_shared<shortcut::DesktopShortcutRoad>(shortcut::DesktopShortcutRoad{
        [weak_road, weak_moments, gone](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            if (held_back(binding.id)) {
                // A desktop that took the shortcuts without keys would take this one so too, and open
                // its shortcut settings again at every recording (KDE Plasma 5).
                if (auto road = weak_road.lock(); road && !road->without_key().empty())
                    return {};
                if (auto live = weak_moments.lock())
                    live->enable(portal_shortcut(binding));
                // Reported as done at once: the worker talks to the portal later, and a refusal
                // there is only logged.
                return {};
            }
            if (auto live = weak_road.lock())
                return live->enable(portal_shortcut(binding));
            return gone();
        },
        [weak_road, weak_moments](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            // A held-back binding loses its portal session here, while an ordinary one stays bound
            // and merely stops delivering events.
            if (held_back(binding.id)) {
                if (auto live = weak_moments.lock())
                    live->disable(binding.id);
            } else if (auto live = weak_road.lock()) {
                live->disable(binding.id);
            }
            return {};
        },
        [weak_road, gone](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            // A held-back binding takes its new combination when it is next enabled.
            if (held_back(binding.id))
                return {};
            // `bind` leaves the enabled set alone, so changing the keys of a disabled binding does
            // not switch it on.
            if (auto live = weak_road.lock())
                return live->bind(portal_shortcut(binding));
            return gone();
        },
    }));
    // The thread constructor throws when the system cannot start a thread. The road is already
    // managed by then, so a later registration can still bind through it.
    try {
        std::thread([weak, weak_road, shortcuts = std::move(shortcuts),
                     enabled = std::move(enabled)]() mutable {
            // Held until the thread ends, so the road cannot be destroyed while `bind_all` waits
            // for the desktop.
            auto live = weak_road.lock();
            if (!live)
                return;
            if (auto bound = live->bind_all(std::move(shortcuts), std::move(enabled)); !bound) {
                shortcut::shortcut_log().error("Global shortcuts through the desktop portal failed: {}",
                                               bound.error());
                if (auto alive = weak.lock())
                    user_notice::show_user_notice(
                        *alive,
                        {user_notice::UserNotice::Level::error, "Sonvera's shortcut is not bound",
                         bound.error() + ". Pick a shortcut in Settings, General, and allow it when the "
                                         "desktop asks."});
                return;
            }
            // A successful bind does not mean that each shortcut has keys. `combinations` gives
            // what was asked for, so the ids in `without_key` have to be sorted out: of two
            // shortcuts with one lacking a key, one is logged as bound and the other goes into the
            // notice.
            const auto without_key = live->without_key();
            std::vector<std::string> unassigned;
            for (const auto & [id, combination] : live->combinations()) {
                if (!without_key.contains(id)) {
                    shortcut::shortcut_log().info("Portal shortcut '{}' bound to {}", id, combination);
                    continue;
                }
                shortcut::shortcut_log().warn(
                    "The desktop portal took shortcut '{}' without a key ({} was asked for)", id,
                    combination);
                unassigned.push_back(session_defaults::key_text(combination));
            }
            // One notice names all the combinations together, instead of one notice for each
            // shortcut.
            if (!unassigned.empty())
                if (auto alive = weak.lock())
                    user_notice::show_user_notice(
                        *alive,
                        {user_notice::UserNotice::Level::error, "Sonvera's shortcut is not bound",
                         fmt::format("The desktop took Sonvera's shortcuts without a key ({} was asked "
                                     "for) and leaves the choice to its own shortcut settings. Assign "
                                     "the keys there (on KDE Plasma: System Settings, Shortcuts).",
                                     fmt::join(unassigned, ", "))});
        }).detach();
    } catch (const std::system_error & failure) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", failure.what());
    }
}

} // namespace sonvera::portal_shortcuts
