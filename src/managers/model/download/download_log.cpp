/*
 * Hands out one named logger, found in the registry or cloned from the default logger on the first
 * call and reused afterwards.
 */
#include "managers/model/download/download_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::models {

spdlog::logger & download_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get(download_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(download_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::models
