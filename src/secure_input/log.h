#pragma once

#include <spdlog/logger.h>

namespace sonvera::secure_input {

// "tarvo_app_lib::secure_input::imp"
spdlog::logger & secure_input_log();

} // namespace sonvera::secure_input
