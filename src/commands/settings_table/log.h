/*
 * Fixes two log target strings for the command code and makes target_log callable without its
 * namespace.
 */
#pragma once

#include "logging/target_log.h"

#include <string_view>

namespace sonvera::commands {

inline constexpr std::string_view settings_commands_target = "tarvo_app_lib::shortcut";
inline constexpr std::string_view audio_manager_target = "tarvo_app_lib::managers::audio";

using logging::target_log;

} // namespace sonvera::commands
