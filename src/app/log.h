#pragma once
// Loggers of the application shell under their targets ("tarvo_app_lib::signal_handle", …), made on first
// use with the default logger's sinks.

#include <spdlog/logger.h>

#include <string>

namespace sonvera::app {

spdlog::logger & target_log(const std::string & target);

inline spdlog::logger & signal_log() {
    return target_log("tarvo_app_lib::signal_handle");
}
inline spdlog::logger & app_log() {
    return target_log("tarvo_app_lib");
}

} // namespace sonvera::app
