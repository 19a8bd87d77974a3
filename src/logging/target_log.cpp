/*
 * Finds or creates named loggers in spdlog's global registry.
 */
#include "logging/target_log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace sonvera::logging {

spdlog::logger & target_log(std::string_view target) {
    static std::mutex creating;
    // Held from lookup to registration, because register_logger throws when the name already
    // exists.
    std::lock_guard lock(creating);
    const std::string name(target);
    // The registry keeps its own shared pointer, so the reference outlives this local one.
    if (auto existing = spdlog::get(name))
        return *existing;
    auto fallback = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
    made->set_level(fallback->level());
    spdlog::register_logger(made);
    return *made;
}

} // namespace sonvera::logging
