/*
 * Declares the logger shared by the model commands, and its name.
 */
#pragma once

#include <spdlog/logger.h>

namespace sonvera::commands {

inline constexpr const char * model_commands_log_target = "tarvo_app_lib::commands::models";

spdlog::logger & model_commands_log();

} // namespace sonvera::commands
