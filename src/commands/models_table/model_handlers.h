#pragma once
// Handlers of the model commands. They reach the shared models::ModelManager and the
// commands::TranscriptionControl through the managed state.

#include "commands/table/command_table.h"

namespace sonvera::commands {

void install_model_commands(CommandTable & table);

} // namespace sonvera::commands
