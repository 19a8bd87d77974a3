#pragma once

#include <spdlog/logger.h>

namespace sonvera::settings {

// The settings log target, "tarvo_app_lib::settings"; made on first use with the default logger's sinks.
spdlog::logger & settings_log();

} // namespace sonvera::settings
