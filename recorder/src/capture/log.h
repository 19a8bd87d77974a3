#pragma once

// Log lines under the library's targets ("tarvo_recorder::capture::engine", ...): one named logger per
// target, sharing the default logger's sinks; the default logger's level decides what is written.

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <string_view>

namespace recorder {

inline constexpr std::string_view engine_target = "tarvo_recorder::capture::engine";
inline constexpr std::string_view watchdog_target = "tarvo_recorder::capture::watchdog";
inline constexpr std::string_view delivery_target = "tarvo_recorder::capture::delivery";
inline constexpr std::string_view library_target = "tarvo_recorder";
inline constexpr std::string_view pulse_target = "tarvo_recorder::backend::pulseaudio";
inline constexpr std::string_view headset_target = "tarvo_recorder::backend::headset_bluez";

bool log_enabled(spdlog::level::level_enum level);
void log_line(std::string_view target, spdlog::level::level_enum level, std::string_view message);

template <typename... Args>
void log_at(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
            Args &&... args) {
    if (!log_enabled(level))
        return;
    log_line(target, level, fmt::format(format, std::forward<Args>(args)...));
}

// A duration the way debug output writes it: "1.5ms", "37µs", "2.000001s".
std::string debug_duration(std::chrono::nanoseconds d);

} // namespace recorder
