/*
 * Provides the process's real clock, seeds a new engine's shared state with its first tick, and
 * latches the engine's first failure, announcing it once.
 */
#include "capture/shared.h"

#include <time.h>

namespace recorder {
namespace {

Duration boottime() {
    // CLOCK_BOOTTIME goes on counting through system sleep, which is how the watchdog can see a
    // suspension.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // Taken on first use and shared by every engine of the process.
    Duration uptime() const override {
        static const Duration reference = boottime();
        return boottime() - reference;
    }
};

} // namespace

const Clock & system_clock() {
    static const SystemClock clock;
    return clock;
}

CaptureShared::CaptureShared(std::shared_ptr<const Clock> c, EventChannel::Sender e)
    : clock(std::move(c)), events(std::move(e)) {
    tick.last_tick_at = clock->now();
    tick.last_tick_uptime = clock->uptime();
}

std::optional<RecorderError> CaptureShared::failure_copy() const {
    if (const RecorderError * f = failure.get())
        return *f;
    return std::nullopt;
}

RecorderError set_failure(CaptureShared & shared, RecorderError error) {
    // A later error is discarded without an event. The slot is filled either way, so the
    // dereference below always has a value.
    if (shared.failure.set(std::move(error)))
        shared.events.send(FailureLatched{});
    return *shared.failure.get();
}

} // namespace recorder
