#pragma once

#include <spdlog/logger.h>

namespace sonvera::actions {

// The post-processing log target, "tarvo_app_lib::actions"; made on first use with the default logger's
// sinks.
spdlog::logger & actions_log();

} // namespace sonvera::actions
