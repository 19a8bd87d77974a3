/*
 * Supplies the real clock, whose waits are handed to the token so that a cancellation ends them
 * early.
 */
#include "managers/model/download/clock.h"

namespace sonvera::models {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(const CancellationToken & token, time_point until) const override {
        return token.wait_until(until);
    }
};

} // namespace

const Clock & steady_clock() {
    // Built on the first call.
    static const SteadyClock clock;
    return clock;
}

} // namespace sonvera::models
