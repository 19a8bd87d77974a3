/*
 * Turns one spdlog record into a finished text line; the sinks add the line end themselves where
 * they need one.
 */
#include "logging/line_format.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace sonvera::logging {
namespace {

std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    // err and critical both end here, just as level_number gives both the number 1.
    default:
        return "ERROR";
    }
}

} // namespace

std::string format_log_line(const spdlog::details::log_msg & record) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    // gmtime_r fills this local buffer, so sinks formatting at once on different threads share no
    // static one.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    const std::string_view target(record.logger_name.data(), record.logger_name.size());
    const std::string_view message(record.payload.data(), record.payload.size());
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as 2025-03.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                       level_label(record.level), message);
}

} // namespace sonvera::logging
