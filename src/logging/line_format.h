#pragma once

#include <spdlog/details/log_msg.h>

#include <string>

namespace sonvera::logging {

// "[2025-03-01][14:05:09][target][INFO] message", the time in UTC, without a line end.
std::string format_log_line(const spdlog::details::log_msg & record);

} // namespace sonvera::logging
