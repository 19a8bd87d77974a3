#pragma once

#include <spdlog/logger.h>

namespace hotkeys {

// The key library's log target; made on first use with the default logger's sinks.
spdlog::logger & hotkeys_log();

} // namespace hotkeys
