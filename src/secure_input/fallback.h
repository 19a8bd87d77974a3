#pragma once
// While Secure Event Input is held for a sustained time the key library hears no keys; the fallback
// then registers a shadow of each binding that the key library serves with the global-shortcut service,
// and takes the shadows away again when the episode ends.

#include "settings/records.h"

#include <hotkeys/hotkey.h>

#include <desktop/app.h>

#include <optional>
#include <string>

namespace sonvera::secure_input {

bool is_mouse_key(hotkeys::Key key);

// How one binding fares under the fallback.
struct Classification {
    enum class Kind { uncovered_unparseable, immune_modifier_only, immune_mouse, uncovered_fn, shadow };
    Kind kind;
    std::string shadow_text; // the widened combination, for a shadow
    bool degraded = false;   // a modifier of one side only was widened to either side
};
Classification classify_binding(const std::string & current_binding);

// Computes the wanted shadows from scratch and changes the registrations by difference; then refreshes
// the tray and announces "secure-input-changed". Does nothing before the state is managed.
void reconcile_secure_input_fallback(desktop::App & app);

// The dictation's recording-active mark of the cancel binding; while the fallback is engaged the shadows
// follow it on the blocking pool.
void set_secure_input_cancel_active(desktop::App & app, bool active);

} // namespace sonvera::secure_input
