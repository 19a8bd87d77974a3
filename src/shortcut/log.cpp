/*
 * Each function looks up the logger of one fixed target, so callers never spell out a target name.
 */
#include "shortcut/log.h"

#include "logging/target_log.h"

namespace sonvera::shortcut {

spdlog::logger & shortcut_log() {
    return logging::target_log(shortcut_target);
}
spdlog::logger & handler_log() {
    return logging::target_log(handler_target);
}
spdlog::logger & plugin_log() {
    return logging::target_log(plugin_target);
}

} // namespace sonvera::shortcut
