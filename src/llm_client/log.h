#pragma once

#include <spdlog/logger.h>

namespace sonvera::llm_client {

// The log target "tarvo_app_lib::llm_client"; made on first use with the default logger's sinks.
spdlog::logger & llm_log();

} // namespace sonvera::llm_client
