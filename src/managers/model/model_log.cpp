/*
 * Finds or creates the logger on first use and hands out that same one afterwards.
 */
#include "managers/model/model_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::models {

spdlog::logger & model_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        // Registering a name twice throws in spdlog, so a logger already known under this name is
        // reused.
        if (auto existing = spdlog::get(model_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(model_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::models
