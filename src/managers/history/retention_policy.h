#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvera::history {

// How long unsaved dictations are kept; the values and names of the recording retention setting.
enum class RetentionPeriod { never, preserve_limit, days3, weeks2, months3 };

// What retention reads from the settings on each run.
struct RetentionPolicy {
    std::uint64_t history_limit = 5; // used under preserve_limit only
    RetentionPeriod period = RetentionPeriod::preserve_limit;
};

// Exact, case-sensitive names: "never", "preserve_limit", "days3", "weeks2", "months3".
std::optional<RetentionPeriod> parse_retention_period(std::string_view name);
std::string_view retention_period_name(RetentionPeriod period);

// Maximum age in seconds of the three age-based periods; none for the others.
std::optional<std::int64_t> retention_max_age_seconds(RetentionPeriod period);

} // namespace sonvera::history
