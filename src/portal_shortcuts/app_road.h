#pragma once
// The portal road wired to the running application: on a Wayland session whose desktop portal offers
// global shortcuts, the start-up bindings are bound there, and their presses and releases go where the
// key grabs' would.

#include "desktop_session/session.h"

#include <desktop/app.h>

namespace sonvera::portal_shortcuts {

// Whether the shortcuts go through the portal in this session.
bool uses_portal_shortcuts(const desktop_session::DesktopSession & session);

// Binds the start-up bindings through the portal on a thread of its own (the desktop may ask the user
// first) and keeps the session in the managed state; a refusal or failure is logged.
void start_portal_shortcuts(desktop::App & app);

} // namespace sonvera::portal_shortcuts
