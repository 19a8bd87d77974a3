/*
 * Gives the text output two named spdlog loggers, each looked up or cloned from the default logger
 * on first use and then held in a function-local static for the rest of the run.
 */
#include "clipboard/clipboard_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::clipboard {
namespace {

std::shared_ptr<spdlog::logger> named_logger(const char * name) {
    if (auto existing = spdlog::get(name))
        return existing;
    auto created = spdlog::default_logger()->clone(name);
    spdlog::register_logger(created);
    return created;
}

} // namespace

spdlog::logger & clipboard_log() {
    static const auto logger = named_logger(clipboard_log_target);
    return *logger;
}

spdlog::logger & actions_log() {
    static const auto logger = named_logger(actions_log_target);
    return *logger;
}

} // namespace sonvera::clipboard
