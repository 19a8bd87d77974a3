/*
 * Passes target names on to the logging module's own lookup.
 */
#include "app/log.h"

#include "logging/target_log.h"

namespace sonvera::app {

spdlog::logger & target_log(const std::string & target) {
    return logging::target_log(target);
}

} // namespace sonvera::app
