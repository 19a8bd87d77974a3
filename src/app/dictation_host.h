#pragma once
// The dictation actions on the running application: the managers in its managed state, the tray, the
// overlay, the text output, the post-processing client and its events.

#include "actions/dictation/dictation_host.h"

#include <desktop/app.h>

#include <functional>
#include <memory>

namespace sonvera::app {

// What the host reaches that the shortcut room owns; each does nothing until it is wired in.
struct ShortcutHooks {
    std::function<void(bool active)> set_secure_input_cancel_active = [](bool) {};
    std::function<void()> schedule_reconcile_cancel_shortcut = [] {};
};

// The host holds the application weakly: it lives in the application's own managed state.
std::shared_ptr<actions::DictationHost> make_dictation_host(const std::shared_ptr<desktop::App> & app,
                                                            ShortcutHooks shortcuts = {});

// The host registered in the managed state, or null before the core set-up made it.
std::shared_ptr<actions::DictationHost> dictation_host(desktop::App & app);

} // namespace sonvera::app
