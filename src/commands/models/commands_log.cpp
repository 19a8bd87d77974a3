/*
 * Hands out one shared logger for the model commands, cloned from the default logger on first use
 * unless that name is already registered.
 */
#include "commands/models/commands_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::commands {

spdlog::logger & model_commands_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get(model_commands_log_target))
            return existing;
        auto created = spdlog::default_logger()->clone(model_commands_log_target);
        spdlog::register_logger(created);
        return created;
    }();
    return *logger;
}

} // namespace sonvera::commands
