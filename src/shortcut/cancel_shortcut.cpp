/*
 * Keeps a process-wide flag of what is registered and compares it with the wanted state, so each
 * run makes at most one register or unregister call. The flag changes only after that call
 * succeeds, so a later reconciliation can try a failed one again.
 */
#include "shortcut/cancel_shortcut.h"

#include "actions/dictation/action_map.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"

#include <mutex>

namespace sonvera::shortcut {
namespace {

std::mutex cancel_lock;
bool registered = false; // guarded by cancel_lock

} // namespace

void reconcile_cancel_shortcut(desktop::App & app) {
    // Held through the registration call as well, so flag and registration change together; the
    // mutex is not recursive, so nothing called below may come back here.
    std::lock_guard lock(cancel_lock);
    const bool wanted = actions::cancel_shortcut_wanted.load(std::memory_order_acquire);
    if (wanted == registered)
        return;
    auto settings = current_settings(app);
    if (!settings)
        return;
    auto found = settings->bindings.find("cancel");
    if (found == settings->bindings.end())
        return;
    auto binding = found->second;
    if (wanted) {
        if (auto done = register_shortcut(app, binding); done)
            registered = true;
        else
            shortcut_log().error("Failed to register cancel shortcut: {}", done.error());
    } else {
        if (auto done = unregister_shortcut(app, binding); done)
            registered = false;
        else
            shortcut_log().error("Failed to unregister cancel shortcut: {}", done.error());
    }
}

void schedule_reconcile_cancel_shortcut(desktop::App & app) {
    // The task holds a weak pointer so that waiting work does not keep the app alive.
    app.spawn([weak = std::weak_ptr<desktop::App>(app.shared_from_this())] {
        if (auto alive = weak.lock())
            reconcile_cancel_shortcut(*alive);
    });
}

bool cancel_shortcut_registered() {
    std::lock_guard lock(cancel_lock);
    return registered;
}

} // namespace sonvera::shortcut
