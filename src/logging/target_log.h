#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace sonvera::logging {

// The logger named after a source's target, made on first use with the default logger's sinks and level,
// so that the sinks and the filter variable see the real target. One registry for every room: two rooms
// asking for one target at once share one logger.
spdlog::logger & target_log(std::string_view target);

} // namespace sonvera::logging
