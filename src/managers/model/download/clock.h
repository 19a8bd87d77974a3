#pragma once

#include "managers/model/download/cancellation_token.h"

#include <chrono>

namespace sonvera::models {

// The monotonic clock of the download timers, replaceable so tests can drive time themselves.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Sleeps until the instant or the token's cancellation; true when cancelled.
    virtual bool wait_until(const CancellationToken & token, time_point until) const = 0;
};

const Clock & steady_clock();

} // namespace sonvera::models
