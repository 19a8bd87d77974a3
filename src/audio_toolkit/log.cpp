/*
 * Finds or creates, under a lock, one spdlog logger per target name, which takes over the default
 * logger's sinks at creation.
 */
#include "audio_toolkit/log.h"

#include <memory>
#include <mutex>
#include <string>

namespace sonvera::audio_toolkit {

spdlog::logger & target_logger(std::string_view target) {
    static std::mutex creating;
    std::lock_guard lock(creating);
    const std::string name(target);
    if (auto existing = spdlog::get(name))
        return *existing;
    const auto & sinks = spdlog::default_logger_raw()->sinks();
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // Lets every level through, because log_at has already checked the default logger's level.
    logger->set_level(spdlog::level::trace);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex &) {
        // Another room made this target's logger first.
        if (auto existing = spdlog::get(name))
            return *existing;
    }
    return *logger;
}

} // namespace sonvera::audio_toolkit
