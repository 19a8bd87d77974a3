#pragma once

// The engine's log records under the supervisor's target; formatting happens only when the level is on.

#include "speech_binding/logging.h"

#include <fmt/format.h>

#include <string_view>

namespace sonvera::engine_supervisor {

inline constexpr std::string_view supervisor_target = "tarvo_app_lib::engine_supervisor::supervisor";
inline constexpr std::string_view worker_output_target = "transcribe_worker";

template <typename... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args &&... args) {
    if (!murmex_cpp::log_enabled(level))
        return;
    murmex_cpp::log_record(supervisor_target, level, fmt::format(format, std::forward<Args>(args)...));
}

// The name the worker reads from TARVO_TRANSCRIBE_WORKER_LOG for the application's current level.
std::string_view current_level_name();

} // namespace sonvera::engine_supervisor
