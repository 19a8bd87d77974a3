#pragma once

#include <spdlog/logger.h>

namespace sonvera::transcription_coordinator {

// The log target "tarvo_app_lib::transcription_coordinator"; made on first use with the default
// logger's sinks.
spdlog::logger & coordinator_log();

} // namespace sonvera::transcription_coordinator
