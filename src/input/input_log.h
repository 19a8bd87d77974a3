#pragma once

#include <spdlog/logger.h>

namespace sonvera::input {

inline constexpr const char * input_log_target = "tarvo_app_lib::input::macos";

// The key-code resolution's logger; it writes to the application's default sinks.
spdlog::logger & input_log();

} // namespace sonvera::input
