/*
 * Looks up or creates the typing logger on the first call; one already registered is reused, as
 * registering a name twice throws.
 */
#include "typing_tools/typing_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::typing_tools {

spdlog::logger & typing_log() {
    static const auto logger = [] {
        if (auto existing = spdlog::get(typing_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(typing_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::typing_tools
