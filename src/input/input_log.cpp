/*
 * Looks the logger up in spdlog's registry once and clones the default logger only when it is
 * absent, since registering a taken name throws.
 */
#include "input/input_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::input {

spdlog::logger & input_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get(input_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(input_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::input
