#pragma once

#include <spdlog/logger.h>

namespace sonvera::models {

inline constexpr const char * model_log_target = "tarvo_app_lib::managers::model";

// Model management's logger, named after its module path; it writes to the application's default sinks.
spdlog::logger & model_log();

} // namespace sonvera::models
