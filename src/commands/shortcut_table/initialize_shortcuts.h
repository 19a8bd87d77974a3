#pragma once
// The once-only registration of the shortcuts that the front end asks for at start and after onboarding.

#include <desktop/app.h>

namespace sonvera::commands {

// Registers the bindings with the implementation in force (falling back to the global-shortcut service
// and saving that choice when the key library fails), marks the shortcuts initialised and brings the
// secure-input fallback in line. A repeated call only logs. Never fails.
void initialize_shortcuts(desktop::App & app);

} // namespace sonvera::commands
