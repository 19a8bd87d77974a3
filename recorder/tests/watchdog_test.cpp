// The watchdog's state table on a clock the test moves by hand.

#include "capture/watchdog/watchdog.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::count_log;

// Checks which failure or log line the watchdog produces for a given pattern of callbacks,
// delivery progress and elapsed time, without real waiting. ManualClock stands still until a test
// changes its time. Watch shares that clock with the capture state, takes the watchdog's starting
// point once, and then moves time and counters itself before calling watchdog_tick directly. Tests
// read the outcome from the recorded failure or the captured log, which has to be cleared before
// lines are counted.
class ManualClock final : public Clock {
public:
    Instant now() const override { return Instant(std::chrono::duration_cast<Instant::duration>(at)); }
    Duration uptime() const override { return at; }
    // Both now() and uptime() are taken from this value, so the two never drift apart.
    Duration at = 1000s;
};

struct Watch {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    EventChannel::Receiver rx;
    std::shared_ptr<CaptureShared> shared;
    CaptureTimeouts bounds; // the shipped values
    WatchdogState state;

    Watch() {
        auto [tx, r] = EventChannel::make();
        rx = std::move(r);
        shared = std::make_shared<CaptureShared>(clock, tx);
        // Takes the starting point at the clock's current time, so the bounds count from the
        // construction of Watch.
        state = watchdog_begin(*shared);
    }
    // Advances the clock in watchdog ticks of 50 ms, delivery progressing and callbacks coming when asked.
    void run(Duration d, bool callbacks, bool delivery = true) {
        for (Duration t{0}; t < d; t += 50ms) {
            clock->at += 50ms;
            if (callbacks)
                ++shared->callback_count;
            if (delivery)
                ++shared->delivery_progress;
            // The tick comes after the clock and counters have moved, so it sees progress made
            // within the same 50 ms.
            watchdog_tick(*shared, bounds, state);
        }
    }
    // Moves time in one step with a single tick and no counter changes, which is how a suspended
    // process looks to the watchdog. run() over the same span would tick every 50 ms and look like
    // missing callbacks instead.
    void jump(Duration d) {
        clock->at += d;
        watchdog_tick(*shared, bounds, state);
    }
    // Sets only the start time, under the lock that belongs to it; no engine or sink is involved.
    void start_recording() {
        std::lock_guard guard(shared->recording_lock);
        shared->recording_started_at = clock->now();
    }
    std::optional<RecorderErrorKind> failure() const {
        if (auto f = shared->failure_copy())
            return f->kind;
        return std::nullopt;
    }
};

TEST(Watchdog, NoAudioAtTheBoundWhetherOrNotRecording) {
    Watch w;
    w.run(9950ms, false);
    EXPECT_FALSE(w.failure());
    // The bound is inclusive: nothing at 9.95 s, failure on the tick that reaches 10.0 s.
    w.run(50ms, false);
    ASSERT_EQ(w.failure(), RecorderErrorKind::NoAudio);
    EXPECT_EQ(*w.shared->failure_copy()->message, "no audio 10.0 s after the stream started (bound 10.0 s)");
}

TEST(Watchdog, NoAudioWinsOverAStalledDeliveryThread) {
    Watch w;
    // Both conditions reach their 10 s bound on the same tick, so this fixes which one is
    // reported.
    w.run(10s, false, false);
    EXPECT_EQ(w.failure(), RecorderErrorKind::NoAudio);
}

TEST(Watchdog, IdleGapIsLoggedOnceAndIsNoFailure) {
    testing::clear_log();
    Watch w;
    w.run(1s, true);
    // Six seconds is beyond the 5 s stall bound, but that bound applies only to recordings. The
    // gap spans 120 ticks and must still give one line.
    w.run(6s, false);
    EXPECT_FALSE(w.failure());
    EXPECT_EQ(count_log("while idle (system sleep?); not a failure unless it lasts into a recording"), 1);
    w.run(100ms, true);
    EXPECT_EQ(count_log("audio callbacks resumed after "), 1);
}

TEST(Watchdog, StallIsCountedFromTheLaterOfLastCallbackAndRecordingStart) {
    Watch w;
    w.run(1s, true);
    w.run(3s, false); // callbacks stopped 3 s before the recording
    w.start_recording();
    // By now the last callback is 7.95 s old, but the recording is only 4.95 s old, and the later
    // of the two counts.
    w.run(4950ms, false);
    EXPECT_FALSE(w.failure());
    w.run(50ms, false);
    ASSERT_EQ(w.failure(), RecorderErrorKind::Stalled);
    EXPECT_TRUE(
        w.shared->failure_copy()->message->starts_with("no audio callback for 5.0 s during a recording"));
}

TEST(Watchdog, SuspensionWhileIdleMovesTheReferencesForward) {
    testing::clear_log();
    Watch w;
    w.run(500ms, true, true);
    w.jump(6s);
    EXPECT_FALSE(w.failure());
    // The message is expected at info level, since a sleep while idle is nothing unusual.
    EXPECT_EQ(
        count_log("the process was suspended for 6.0 s while idle (system sleep?)", spdlog::level::info), 1);
    w.run(100ms, true);
    EXPECT_FALSE(w.failure());
}

TEST(Watchdog, SuspensionDuringARecordingIsAStall) {
    Watch w;
    w.run(500ms, true);
    w.start_recording();
    w.run(100ms, true);
    w.jump(6s);
    // The same 6 s jump that is harmless while idle fails at once here, on the first tick after
    // it.
    ASSERT_EQ(w.failure(), RecorderErrorKind::Stalled);
    EXPECT_EQ(*w.shared->failure_copy()->message, "the process was suspended for 6.0 s during a recording "
                                                  "(system sleep?), so the audio has a gap (bound "
                                                  "5.0 s)");
}

// Callbacks keep arriving and only the delivery counter stands still, so the audio side is ruled
// out as the cause. No recording is started: this bound holds while idle too.
TEST(Watchdog, DeliveryThreadWithoutProgress) {
    Watch w;
    w.run(9950ms, true, false);
    EXPECT_FALSE(w.failure());
    w.run(50ms, true, false);
    EXPECT_EQ(w.failure(), RecorderErrorKind::SinkStalled);
}

} // namespace
} // namespace recorder
