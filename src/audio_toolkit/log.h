#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace sonvera::audio_toolkit {

// The logger named after a source's target, writing to the default logger's sinks, so the sinks and
// the logging filter variable see the real target.
spdlog::logger & target_logger(std::string_view target);

// The default logger's level decides for every target.
template <typename... Args>
void log_at(spdlog::level::level_enum level, std::string_view target, fmt::format_string<Args...> format,
            Args &&... args) {
    if (!spdlog::default_logger_raw()->should_log(level))
        return;
    // The formatted text is data, never a format string.
    target_logger(target).log(level, "{}", fmt::format(format, std::forward<Args>(args)...));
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
