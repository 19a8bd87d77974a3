/*
 * Maps the default spdlog logger's level to a fixed upper-case name; err and critical share ERROR,
 * and a level without its own case gives OFF.
 */
#include "engine_supervisor/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::engine_supervisor {

std::string_view current_level_name() {
    switch (spdlog::default_logger_raw()->level()) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
        return "ERROR";
    default:
        return "OFF";
    }
}

} // namespace sonvera::engine_supervisor
