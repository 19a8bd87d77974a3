/*
 * Builds one shared logger in a static initializer, which runs once even if threads race. The
 * level is copied then, so changing only the default logger's level later has no effect here.
 */
#include "llm_client/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::llm_client {

spdlog::logger & llm_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char * name = "tarvo_app_lib::llm_client";
        // Registering a name twice throws in spdlog.
        if (auto existing = spdlog::get(name))
            return existing;
        auto made = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                     spdlog::default_logger()->sinks().end());
        made->set_level(spdlog::default_logger()->level());
        spdlog::register_logger(made);
        return made;
    }();
    return *logger;
}

} // namespace sonvera::llm_client
