#pragma once

// Every line the library logs while a test runs, with its target and level. The capture is installed
// into the default logger before main (the library's target loggers copy its sinks on first use).

#include <spdlog/common.h>

#include <string>
#include <vector>

namespace recorder::testing {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
};

std::vector<LogLine> log_lines();
void clear_log();
// Lines whose text contains `part` (and whose level is `level`, when given).
int count_log(const std::string & part);
int count_log(const std::string & part, spdlog::level::level_enum level);

} // namespace recorder::testing
