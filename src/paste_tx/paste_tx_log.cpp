/*
 * Hands out two named loggers, each cloned from spdlog's default one on first use and then kept.
 */
#include "paste_tx/paste_tx_log.h"

#include <spdlog/spdlog.h>

namespace sonvera::paste_tx {
namespace {

std::shared_ptr<spdlog::logger> named_logger(const char * name) {
    // Registering a name twice throws in spdlog, so an existing logger is reused.
    if (auto existing = spdlog::get(name))
        return existing;
    auto created = spdlog::default_logger()->clone(name);
    spdlog::register_logger(created);
    return created;
}

} // namespace

spdlog::logger & paste_tx_log() {
    static const auto logger = named_logger(paste_tx_log_target);
    return *logger;
}

spdlog::logger & reliable_paste_log() {
    static const auto logger = named_logger(reliable_paste_log_target);
    return *logger;
}

} // namespace sonvera::paste_tx
