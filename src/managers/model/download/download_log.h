#pragma once

#include <spdlog/logger.h>

namespace sonvera::models {

inline constexpr const char * download_log_target = "tarvo_app_lib::managers::model::download";

// The logger of the transfers themselves, named after their module path.
spdlog::logger & download_log();

} // namespace sonvera::models
