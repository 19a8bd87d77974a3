/*
 * Turns a sample count into a time allowance: with GPU_DEADLINES, 80,000 samples are 5 s of audio
 * and allow 50 s, which run_deadline raises to 60 s.
 */
#include "engine_supervisor/deadlines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvera::engine_supervisor {

std::chrono::nanoseconds response_deadline(const DeadlinePolicy & policy, std::uint64_t samples) {
    const double seconds = static_cast<double>(samples) / 16000.0 * policy.factor;
    const double nanoseconds = std::round(seconds * 1e9);
    // As a double this limit rounds up to 2^63, so the comparison must include equality;
    // converting such a value to an integer would be undefined.
    constexpr double most = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    const std::chrono::nanoseconds scaled(nanoseconds >= most ? std::numeric_limits<std::int64_t>::max()
                                                              : static_cast<std::int64_t>(nanoseconds));
    return std::max(scaled, policy.minimum);
}

std::chrono::nanoseconds run_deadline(const DeadlinePolicy & policy, std::uint64_t samples) {
    return std::max<std::chrono::nanoseconds>(response_deadline(policy, samples), policy.floor);
}

} // namespace sonvera::engine_supervisor
