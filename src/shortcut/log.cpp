#include "shortcut/log.h"

#include "commands/settings_table/log.h"

namespace sonvera::shortcut {

spdlog::logger & shortcut_log() {
    return commands::target_log(shortcut_target);
}
spdlog::logger & handler_log() {
    return commands::target_log(handler_target);
}
spdlog::logger & plugin_log() {
    return commands::target_log(plugin_target);
}

} // namespace sonvera::shortcut
