#pragma once
// The application's own commands: the windows, the data and log folders, the log level, the settings
// record as a whole, onboarding, the language detector, the retired models, the model's load state, and
// the device, sound, recording and idle-unload commands.

#include "commands/table/command_table.h"

namespace sonvera::app {

void install_app_commands(commands::CommandTable & table);

// Every command of the application with its handler, in the order they override one another.
void install_commands(commands::CommandTable & table);

} // namespace sonvera::app
