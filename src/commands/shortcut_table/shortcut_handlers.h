#pragma once
// The keyboard commands in the command table, and the shortcut hooks of the setting commands.
//
// What the application provides in its managed state: `settings::SettingsEnvironment`; for dictation
// presses the `transcription_coordinator::TranscriptionCoordinator`; for the other actions the
// `actions::DictationHost` and the `audio::AudioRecordingManager`; `secure_input::SecureInputState`
// (secure_input/monitor.h starts the monitor and installs it).

#include "commands/settings_table/setting_services.h"
#include "commands/table/command_table.h"

#include <desktop/app.h>

namespace sonvera::commands {

// change_binding, reset_binding, change_keyboard_implementation_setting, get_keyboard_implementation,
// start_tarvo_keys_recording, stop_tarvo_keys_recording, get_secure_input_status, run_keyboard_diagnostic
// and initialize_shortcuts.
void install_shortcut_commands(CommandTable & table);

// Points the shortcut hooks of the setting commands (suspension and resumption of the bindings, one
// binding with a given implementation, the secure-input fallback) at this application's shortcuts.
void connect_shortcut_services(desktop::App & app, SettingServices & services);

} // namespace sonvera::commands
