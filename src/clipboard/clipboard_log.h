#pragma once

#include <spdlog/logger.h>

namespace sonvera::clipboard {

inline constexpr const char * clipboard_log_target = "tarvo_app_lib::clipboard";
inline constexpr const char * actions_log_target = "tarvo_app_lib::actions";

// The text output's lines.
spdlog::logger & clipboard_log();
// Its lines about a cancel and the final outcome.
spdlog::logger & actions_log();

} // namespace sonvera::clipboard
