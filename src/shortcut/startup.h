#pragma once
// The start-up registration of the bindings with either implementation.

#include "settings/records.h"

#include <desktop/app.h>

#include <expected>
#include <string>
#include <vector>

namespace sonvera::shortcut {

// Managed once the shortcuts have been initialised; never removed.
struct ShortcutsInitialized {};
bool shortcuts_initialized(desktop::App & app);

// The bindings registered at start-up: each identifier of the default map except "cancel", and
// "transcribe_with_post_process" only while post-processing is on; the record's binding where it has one.
std::vector<settings::ShortcutBinding> startup_bindings(const settings::AppSettings & record);

// Registers the start-up bindings with the global-shortcut service; failures are logged.
void init_os_shortcuts(desktop::App & app);

// Starts the key library (its state and manager thread), registers the start-up bindings through it and
// then hands the state to the application; a state already held stays in force and the new one is torn
// down. Always succeeds: a key library that cannot start shows up as failed registrations.
std::expected<void, std::string> init_tarvo_keys_shortcuts(desktop::App & app);

} // namespace sonvera::shortcut
