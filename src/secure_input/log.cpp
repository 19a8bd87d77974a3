#include "secure_input/log.h"

#include "commands/settings_table/log.h"

namespace sonvera::secure_input {

spdlog::logger & secure_input_log() {
    return commands::target_log("tarvo_app_lib::secure_input::imp");
}

} // namespace sonvera::secure_input
