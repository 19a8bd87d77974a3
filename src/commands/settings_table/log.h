#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace sonvera::commands {

inline constexpr std::string_view settings_commands_target = "tarvo_app_lib::shortcut";
inline constexpr std::string_view audio_manager_target = "tarvo_app_lib::managers::audio";

// The logger of a target, made on first use with the default logger's sinks.
spdlog::logger & target_log(std::string_view target);

} // namespace sonvera::commands
