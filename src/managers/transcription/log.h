/*
 * Names the log targets of the transcription code and formats a message for one of them.
 */
#pragma once

#include "speech_binding/logging.h"

#include <fmt/format.h>

#include <string_view>

namespace sonvera::transcription {

inline constexpr std::string_view manager_target = "tarvo_app_lib::managers::transcription";
inline constexpr std::string_view chunked_target = "tarvo_app_lib::managers::transcription::chunked";
inline constexpr std::string_view detection_target = "tarvo_app_lib::language_detection";

template <typename... Args>
void log_to(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args &&... args) {
    // Asking the level first spares a filtered record its formatting; the caller's argument
    // expressions are evaluated either way.
    if (murmex_cpp::log_enabled(level))
        murmex_cpp::log_record(target, level, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace sonvera::transcription
