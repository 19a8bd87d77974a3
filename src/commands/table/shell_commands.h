#pragma once
// The commands the command table answers itself: is_laptop, get_model_load_status and the three
// folder openers.

#include "commands/table/command_table.h"

#include <filesystem>

namespace sonvera::commands {

// Where the application keeps its data and its log; registered in the managed state at start-up.
struct AppPaths {
    std::filesystem::path app_data_dir;
    std::filesystem::path log_dir;
};

void install_shell_commands(CommandTable & table);

// True when the power-supply class (normally /sys/class/power_supply) lists a battery of the system.
bool has_internal_battery(const std::filesystem::path & power_supply_dir);

} // namespace sonvera::commands
