/*
 * Finds or creates the history's named logger on the first call and returns that same object
 * afterwards.
 */
#include "managers/history/history_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::history {

spdlog::logger & history_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        // Registering a name twice makes spdlog throw, so a registered logger is reused.
        if (auto existing = spdlog::get(history_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(history_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::history
