/*
 * Splits the instant into local calendar fields and formats them by hand, with month names from a
 * fixed table.
 */
#include "managers/history/history_title.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace sonvera::history {
namespace {

constexpr std::array<const char *, 12> month_names = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

} // namespace

std::string history_title(std::int64_t timestamp) {
    const auto instant = static_cast<std::time_t>(timestamp);
    std::tm local{};
    // localtime_r returns null when the year does not fit in tm_year; the month check guards the
    // table index.
    if (localtime_r(&instant, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
        return fmt::format("Recording {}", timestamp);
    }
    // Hour 22 becomes 10, while 0 and 12 both become 12.
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    // tm_year counts from 1900 and is widened first, so the addition cannot overflow an int.
    return fmt::format("{} {:>2}, {:04} - {:>2}:{:02}{}", month_names[static_cast<std::size_t>(local.tm_mon)],
                       local.tm_mday, static_cast<long long>(local.tm_year) + 1900, hour12, local.tm_min,
                       local.tm_hour < 12 ? "AM" : "PM");
}

} // namespace sonvera::history
