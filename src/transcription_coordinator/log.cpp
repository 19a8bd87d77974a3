/*
 * Creates the coordinator's logger once, on first use, and hands out the same one afterwards.
 */
#include "transcription_coordinator/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::transcription_coordinator {

spdlog::logger & coordinator_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char * name = "tarvo_app_lib::transcription_coordinator";
        // Looked up first because spdlog refuses to register a name twice.
        if (auto existing = spdlog::get(name))
            return existing;
        auto made = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                     spdlog::default_logger()->sinks().end());
        // Copied once; a later change to the default logger's own level is not followed.
        made->set_level(spdlog::default_logger()->level());
        spdlog::register_logger(made);
        return made;
    }();
    return *logger;
}

} // namespace sonvera::transcription_coordinator
