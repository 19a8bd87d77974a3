#pragma once
// The post-processing page's provider commands that reach out of the settings: the provider's model
// list and whether the on-device model can be used.

#include "commands/table/command_table.h"

namespace sonvera::commands {

void install_post_process_model_commands(CommandTable & table);

} // namespace sonvera::commands
