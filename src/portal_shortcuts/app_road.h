#pragma once
// The portal road wired to the running application: on a Wayland session whose desktop portal offers
// global shortcuts, the bindings are bound there, registrations go to the portal in place of key grabs,
// and the presses and releases go where the key grabs' would.

#include "portal_shortcuts/portal_road.h"

#include <desktop/app.h>

namespace sonvera::portal_shortcuts {

// Binds the start-up bindings through the portal on a thread of its own (the desktop may ask the user
// first), and manages the road: the `PortalRoad`, the `HeldBackBindings` that bind the cancel binding
// only while a dictation records, and the `shortcut::DesktopShortcutRoad` that routes registrations to
// them. A refusal or failure is logged and kept for the window (`PortalRoad::refusal`).
void start_portal_shortcuts(desktop::App & app);

} // namespace sonvera::portal_shortcuts
