/*
 * Binds this module's log calls to one fixed target name.
 */
#include "secure_input/log.h"

#include "logging/target_log.h"

namespace sonvera::secure_input {

spdlog::logger & secure_input_log() {
    return logging::target_log("tarvo_app_lib::secure_input::imp");
}

} // namespace sonvera::secure_input
