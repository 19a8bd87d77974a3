#pragma once
// The setting commands in the command table. Their handlers reach the settings::SettingsEnvironment
// ("settings") and the SettingServices ("services") through the managed state, and the transcription
// manager and the audio manager's VadSwitchTarget when those are registered.

#include "commands/table/command_table.h"
#include "managers/transcription/transcription_manager.h"

#include <desktop/app.h>

namespace sonvera::commands {

void install_setting_commands(CommandTable & table);

// The settings' hold on the running application at start-up: the main window's theme, the debug-mode
// forwarding of log records and the overlay switch.
void apply_settings_at_startup(desktop::App & app);

// The answer of get_available_accelerators, compact, members in declaration order.
std::string accelerators_json(const transcription::AvailableAccelerators & available);

void install_plain_setting_commands(CommandTable & table);
void install_post_process_commands(CommandTable & table);
void install_accelerator_commands(CommandTable & table);
void install_vad_commands(CommandTable & table);
void install_desktop_roads_commands(CommandTable & table);

} // namespace sonvera::commands
