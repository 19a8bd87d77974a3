/*
 * Converts retention periods to and from their setting names through one table, and gives the
 * age-based ones their length in seconds.
 */
#include "managers/history/retention_policy.h"

#include <array>
#include <utility>

namespace sonvera::history {
namespace {

// Both directions read this table, so a new period needs a row here and a case in the switch
// below.
constexpr std::array<std::pair<RetentionPeriod, std::string_view>, 5> names = {{
    {RetentionPeriod::never, "never"},
    {RetentionPeriod::preserve_limit, "preserve_limit"},
    {RetentionPeriod::days3, "days3"},
    {RetentionPeriod::weeks2, "weeks2"},
    {RetentionPeriod::months3, "months3"},
}};

} // namespace

std::optional<RetentionPeriod> parse_retention_period(std::string_view name) {
    for (const auto & [period, text] : names) {
        if (text == name)
            return period;
    }
    return std::nullopt;
}

std::string_view retention_period_name(RetentionPeriod period) {
    for (const auto & [value, text] : names) {
        if (value == period)
            return text;
    }
    // Reached only by a value without a row in the table.
    return "preserve_limit";
}

std::optional<std::int64_t> retention_max_age_seconds(RetentionPeriod period) {
    switch (period) {
    case RetentionPeriod::days3:
        return 3 * 24 * 3600;
    case RetentionPeriod::weeks2:
        return 14 * 24 * 3600;
    case RetentionPeriod::months3:
        // Three months count as 90 days, 7,776,000 seconds, whatever the calendar says.
        return 90 * 24 * 3600;
    case RetentionPeriod::never:
    case RetentionPeriod::preserve_limit:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace sonvera::history
