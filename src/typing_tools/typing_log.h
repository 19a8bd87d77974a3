/*
 * Declares the named logger that the typing code writes to.
 */
#pragma once

#include <spdlog/logger.h>

namespace sonvera::typing_tools {

inline constexpr const char * typing_log_target = "tarvo_app_lib::typing";

spdlog::logger & typing_log();

} // namespace sonvera::typing_tools
