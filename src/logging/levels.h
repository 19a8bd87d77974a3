#pragma once

#include <spdlog/common.h>

#include <atomic>
#include <cstdint>

namespace sonvera::logging {

// 1 error, 2 warn, 3 info, 4 debug, 5 trace; a limit N lets a record pass when its number is at most N.
inline std::uint8_t level_number(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return 5;
    case spdlog::level::debug:
        return 4;
    case spdlog::level::info:
        return 3;
    case spdlog::level::warn:
        return 2;
    default:
        return 1;
    }
}

// The level limit of the log file and of the forwarding to the front end; values above 5 act as 5.
inline std::atomic<std::uint8_t> FILE_LOG_LEVEL{4};
// Whether records are forwarded to the front end.
inline std::atomic<bool> WEBVIEW_LOG_ENABLED{false};

inline bool passes_file_level(spdlog::level::level_enum level) {
    const std::uint8_t limit = FILE_LOG_LEVEL.load(std::memory_order_relaxed);
    return level_number(level) <= (limit > 5 ? 5 : limit);
}

} // namespace sonvera::logging
