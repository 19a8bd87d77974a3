#pragma once

// Every log record of the test process, kept for the tests to look at.

#include <spdlog/common.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonvera::engine_supervisor::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Installs the capturing logger (at debug) on the first call.
void capture_logs();
void clear_logs();
std::vector<LogLine> logged();
// Records whose message contains `text`.
std::vector<LogLine> logged_with(std::string_view text);
// Records whose message is `text`.
std::size_t logged_exactly(std::string_view text);
// As logged_exactly, once `expected` such records arrived or 5 s passed. The worker's standard error
// reaches the log on a thread of its own, so its lines may trail the answers.
std::size_t logged_exactly_by_now(std::string_view text, std::size_t expected);

} // namespace sonvera::engine_supervisor::testing
