/*
 * Judges on each tick whether the process was suspended, whether audio callbacks still arrive and
 * whether the delivery thread still advances, and latches a failure when a bound is reached.
 * watchdog_begin must run first, because later ticks measure from the instants it sets. A tick
 * looks for a suspension, then moves the reference of each counter that changed, and then compares
 * the references with the bounds.
 */
#include "capture/watchdog/watchdog.h"

#include "capture/log.h"

namespace recorder {
namespace {

Duration at_least_zero(Duration d) {
    return d < Duration(0) ? Duration(0) : d;
}

void latch(CaptureShared & shared, RecorderErrorKind kind, std::string message) {
    set_failure(shared, RecorderError::make(shared, kind, std::move(message)));
}

} // namespace

WatchdogState watchdog_begin(CaptureShared & shared) {
    const Instant t0 = shared.clock->now();
    {
        std::lock_guard guard(shared.tick_lock);
        shared.tick.last_tick_at = shared.clock->now();
        shared.tick.last_tick_uptime = shared.clock->uptime();
    }
    return WatchdogState{t0, t0, t0};
}

void watchdog_tick(CaptureShared & shared, const CaptureTimeouts & timeouts, WatchdogState & s) {
    const Duration uptime = shared.clock->uptime();
    const Instant now = shared.clock->now();
    const std::optional<Instant> rec = shared.recording_start();

    bool idle_suspension = false, recording_suspension = false;
    Duration gap{0}, since_last{0};
    {
        std::lock_guard guard(shared.tick_lock);
        // Uptime goes on through system sleep, so a gap this long means that no tick ran for that
        // time. A backward step counts as no gap.
        gap = at_least_zero(uptime - shared.tick.last_tick_uptime);
        if (gap >= timeouts.stall_bound) {
            // A recording that began after the last tick is not blamed for the gap: with that tick
            // at 10 s, a start at 12 s counts as idle and a start at 9 s as suspended while
            // recording.
            if (!rec || *rec > shared.tick.last_tick_at)
                idle_suspension = true;
            else
                recording_suspension = true;
        }
        since_last = at_least_zero(now - shared.tick.last_tick_at);
        shared.tick.last_tick_at = now;
        shared.tick.last_tick_uptime = uptime;
        if (recording_suspension)
            latch(shared, RecorderErrorKind::Stalled,
                  fmt::format(
                      "the process was suspended for {} s during a recording (system sleep?), so the audio "
                      "has a gap (bound {} s)",
                      seconds_text(gap), seconds_text(timeouts.stall_bound)));
    }
    if (idle_suspension) {
        log_at(watchdog_target, spdlog::level::info,
               "the process was suspended for {} s while idle (system sleep?)", seconds_text(gap));
        // Shifting the references takes the pause out of the checks below: a reference at 7 s with
        // 5 s since the last tick becomes 12 s.
        s.stream_ref += since_last;
        s.callback_ref += since_last;
        s.delivery_ref += since_last;
    }

    const std::uint64_t count = shared.callback_count.load(std::memory_order_relaxed);
    if (count != s.last_callback_count) {
        // The length of the gap is measured from callback_ref, so this has to come before the
        // reference moves.
        if (s.idle_gap_logged)
            log_at(watchdog_target, spdlog::level::debug, "audio callbacks resumed after {} s",
                   seconds_text(now - s.callback_ref));
        s.idle_gap_logged = false;
        s.callback_ref = now;
        s.last_callback_count = count;
    }
    const std::uint64_t progress = shared.delivery_progress.load(std::memory_order_relaxed);
    if (progress != s.last_delivery_progress)
        s.delivery_ref = now;

    // A suspended recording has already latched its failure, so the other checks are skipped for
    // this tick.
    if (!recording_suspension) {
        bool latched = false;
        // Before the first callback the wait runs from the stream's start, and reaching the bound
        // is a failure even with no recording.
        if (count == 0) {
            if (now - s.stream_ref >= timeouts.no_audio_bound) {
                latch(shared, RecorderErrorKind::NoAudio,
                      fmt::format("no audio {} s after the stream started (bound {} s)",
                                  seconds_text(now - s.stream_ref), seconds_text(timeouts.no_audio_bound)));
                latched = true;
            }
        } else if (!rec) {
            if (now - s.callback_ref >= timeouts.stall_bound && !s.idle_gap_logged) {
                log_at(watchdog_target, spdlog::level::debug,
                       "no audio callbacks for {} s while idle (system sleep?); not a failure unless it "
                       "lasts into a "
                       "recording",
                       seconds_text(now - s.callback_ref));
                // Keeps the message to one per gap; the next callback clears the flag.
                s.idle_gap_logged = true;
            }
        } else {
            // The later instant gives a new recording the full bound: with callbacks silent since
            // 3 s, a start at 20 s and a bound of 5 s, the failure comes at 25 s and not at once.
            const Instant ref = std::max(s.callback_ref, *rec);
            if (now - ref >= timeouts.stall_bound) {
                latch(shared, RecorderErrorKind::Stalled,
                      fmt::format(
                          "no audio callback for {} s during a recording, after {} callbacks (bound {} s)",
                          seconds_text(now - ref), count, seconds_text(timeouts.stall_bound)));
                latched = true;
            }
        }
        // Missing audio takes precedence, so a delivery stall is latched only if the checks above
        // latched nothing.
        if (!latched && now - s.delivery_ref >= timeouts.delivery_stall_bound)
            latch(shared, RecorderErrorKind::SinkStalled,
                  fmt::format("the delivery thread made no progress for {} s (bound {} s)",
                              seconds_text(now - s.delivery_ref),
                              seconds_text(timeouts.delivery_stall_bound)));
    }
    s.last_delivery_progress = progress;
}

} // namespace recorder
