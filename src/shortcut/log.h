/*
 * Names the three log targets and declares one accessor for each; the names stay visible so that a
 * test can capture a target by the same constant.
 */
#pragma once
// The log targets of the shortcut code.

#include <spdlog/logger.h>

#include <string_view>

namespace sonvera::shortcut {

inline constexpr std::string_view shortcut_target = "tarvo_app_lib::shortcut";
inline constexpr std::string_view handler_target = "tarvo_app_lib::shortcut::handler";
inline constexpr std::string_view plugin_target = "tarvo_app_lib::shortcut::plugin_impl";

spdlog::logger & shortcut_log();
spdlog::logger & handler_log();
spdlog::logger & plugin_log();

} // namespace sonvera::shortcut
