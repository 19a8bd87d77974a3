#include "app/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace sonvera::app {

spdlog::logger & target_log(const std::string & target) {
    // Registration and lookup together, so two threads asking at once share one logger.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target))
        return *existing;
    auto made = std::make_shared<spdlog::logger>(target, spdlog::default_logger()->sinks().begin(),
                                                 spdlog::default_logger()->sinks().end());
    made->set_level(spdlog::default_logger()->level());
    spdlog::register_logger(made);
    return *made;
}

} // namespace sonvera::app
