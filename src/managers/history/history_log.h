#pragma once

#include <spdlog/logger.h>

namespace sonvera::history {

inline constexpr const char * history_log_target = "tarvo_app_lib::managers::history";

// The history's logger, named after its module path; it writes to the application's default sinks.
spdlog::logger & history_log();

} // namespace sonvera::history
