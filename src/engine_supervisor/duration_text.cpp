/*
 * Picks the largest unit that fits the duration at least once and prints the rest as trimmed
 * decimals.
 */
#include "engine_supervisor/duration_text.h"

#include <fmt/format.h>

namespace sonvera::engine_supervisor {
namespace {

// The value of `count` units of `unit_ns` nanoseconds, with only the decimals it needs.
std::string scaled(long long count, long long unit_ns, const char * unit) {
    const long long whole = count / unit_ns;
    long long rest = count % unit_ns;
    if (rest == 0)
        return fmt::format("{}{}", whole, unit);
    // Padding to the unit's width keeps leading zeros: for 2,050,000,000 ns the rest becomes
    // "050000000", trimmed to "05", giving "2.05s" and not "2.5s". A non-zero rest always leaves a
    // digit.
    std::string decimals = fmt::format("{:0{}}", rest,
                                       unit_ns == 1'000'000'000 ? 9
                                       : unit_ns == 1'000'000   ? 6
                                                                : 3);
    while (!decimals.empty() && decimals.back() == '0')
        decimals.pop_back();
    return fmt::format("{}.{}{}", whole, decimals, unit);
}

} // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
    const long long ns = duration.count();
    if (ns >= 1'000'000'000)
        return scaled(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000)
        return scaled(ns, 1'000'000, "ms");
    if (ns >= 1'000)
        return scaled(ns, 1'000, "µs");
    // Zero and negative durations end here too, as "0ns" or "-5ns".
    return fmt::format("{}ns", ns);
}

} // namespace sonvera::engine_supervisor
