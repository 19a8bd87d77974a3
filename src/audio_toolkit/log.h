#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace sonvera::audio_toolkit {

// Log lines carry their source's target name, so the application's sinks can filter by it.
template <typename... Args>
void log_at(spdlog::level::level_enum level, std::string_view target, fmt::format_string<Args...> format,
            Args &&... args) {
    auto * logger = spdlog::default_logger_raw();
    if (!logger->should_log(level))
        return;
    logger->log(level, "[{}] {}", target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args &&... args) {
    log_at(spdlog::level::debug, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args &&... args) {
    log_at(spdlog::level::info, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args &&... args) {
    log_at(spdlog::level::warn, target, format, std::forward<Args>(args)...);
}

} // namespace sonvera::audio_toolkit
