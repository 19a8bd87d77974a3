#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::logging {

inline constexpr const char * log_filter_variable = "SPDLOG_LEVEL";

struct FilterDirective {
    std::optional<std::string> target_prefix; // absent: every target
    std::uint8_t limit = 0;                   // 0 lets nothing through
};

// Directives sorted by prefix length, shortest first; the longest matching prefix decides.
struct ConsoleFilter {
    std::vector<FilterDirective> directives;
    std::optional<std::string> message_pattern; // accepted, but it filters nothing

    bool allows(std::string_view target, spdlog::level::level_enum level) const;
};

// Parses "target=level,level,target/regex"; level names off, error, warn, info, debug and trace in any
// letter case. The whole value is refused on the first fault.
std::expected<ConsoleFilter, std::string> parse_console_filter(std::string_view spec);

struct ConsoleFilterBuild {
    ConsoleFilter filter;
    std::optional<std::string> warning; // to log once logging is up: the value was ignored
};

// The filter from the variable's value (nullptr when unset): info for every target when it is unset,
// blank or invalid.
ConsoleFilterBuild console_filter_from(const char * value);
ConsoleFilterBuild build_console_filter();

// `filter` with the records of `target` (and the targets below it) let through up to `level` only.
ConsoleFilter with_target_limit(ConsoleFilter filter, std::string_view target, spdlog::level::level_enum level);

} // namespace sonvera::logging
