/*
 * Runs the thread that opens the capture stream, holds it and releases it. run_device_thread
 * builds the capture core, hands the result to the waiting opener under a shared lock, then stays
 * in ControlLoop, which turns stream events and watchdog ticks into latched failures. A failure
 * releases the stream first and then reaches the callback on a separate thread. The loop ends on
 * Shutdown or a closed event channel, and the exit sender goes when the thread's arguments are
 * destroyed.
 */
#include "capture/engine/engine_impl.h"

#include "capture/log.h"
#include "capture/panic.h"
#include "capture/stream_setup.h"
#include "capture/watchdog/watchdog.h"

#include <pthread.h>

#include <system_error>

namespace recorder {
namespace {

// Kinds not listed here, such as Processing or SinkStalled, take the default and are logged as
// errors.
spdlog::level::level_enum failure_level(RecorderErrorKind kind) {
    switch (kind) {
    case RecorderErrorKind::PermissionDenied:
    case RecorderErrorKind::NoAudio:
    case RecorderErrorKind::DeviceLost:
    case RecorderErrorKind::StreamInvalidated:
    case RecorderErrorKind::Stalled:
    case RecorderErrorKind::Backend:
        return spdlog::level::warn;
    default:
        return spdlog::level::err;
    }
}

// Moves the callback out and clears it, so a second call finds it empty and one failure at most is
// reported. It runs on a detached thread because a callback that closes the engine would otherwise
// leave close() waiting for the very thread it runs on.
void notify_failure(FailureCallback & callback, RecorderError failure) {
    if (!callback)
        return;
    FailureCallback taken = std::move(callback);
    callback = nullptr;
    try {
        std::thread([cb = std::move(taken), f = std::move(failure)]() mutable {
            name_this_thread("tarvo-recorder-notify");
            cb(std::move(f));
        }).detach();
    } catch (const std::system_error & e) {
        log_at(engine_target, spdlog::level::err, "cannot spawn the failure notification thread: {}",
               e.what());
    }
}

struct ControlLoop {
    DeviceThreadArgs & args;
    std::unique_ptr<InputStream> stream;

    void release() {
        if (!stream)
            return;
        const Instant at = args.shared->clock->now();
        stream.reset();
        log_at(engine_target, spdlog::level::debug, "stream released in {}",
               debug_duration(args.shared->clock->now() - at));
    }

    // Entered on each pass once a failure is latched, but acts only while the stream is held.
    // Releasing the stream makes later passes return early, so the log line and the notice come
    // once.
    void handle_failure() {
        std::optional<RecorderError> copy = args.shared->failure_copy();
        if (!copy || !stream)
            return;
        log_at(engine_target, failure_level(copy->kind), "recorder failed: {}", copy->display());
        release();
        notify_failure(args.on_failure, std::move(*copy));
    }

    void run() {
        CaptureShared & shared = *args.shared;
        WatchdogState watch = watchdog_begin(shared);
        for (;;) {
            auto got = args.events.recv_for(args.timeouts.tick_interval);
            bool check = true;
            if (got.status == EventChannel::Status::Closed)
                return;
            if (got.status == EventChannel::Status::Value) {
                DeviceEvent & event = *got.value;
                if (std::holds_alternative<Shutdown>(event))
                    return;
                if (auto * h = std::get_if<HoldHeadset>(&event)) {
                    if (stream)
                        stream->hold_headset(h->hold);
                } else if (auto * e = std::get_if<StreamErrorEvent>(&event)) {
                    if (stream)
                        set_failure(shared, RecorderError::from_stream_error(shared, e->error));
                    check = false;
                }
            }
            if (check && stream && !shared.failed()) {
                watchdog_tick(shared, args.timeouts, watch);
                // The tick may itself have latched a failure; the stream's pending error is then
                // not polled.
                if (!shared.failed()) {
                    if (auto pending = stream->poll_error())
                        set_failure(shared, RecorderError::from_stream_error(shared, *pending));
                }
            }
            if (shared.failed())
                handle_failure();
        }
    }
};

void control_loop(DeviceThreadArgs & args, std::unique_ptr<InputStream> stream) {
    ControlLoop loop{args, std::move(stream)};
    try {
        loop.run();
        loop.release();
    } catch (...) {
        // Has to be read before set_failure below, which latches a failure of its own.
        const bool first = !args.shared->failed();
        RecorderError failure =
            set_failure(*args.shared, RecorderError::make(*args.shared, RecorderErrorKind::Processing,
                                                          "the device thread panicked: " +
                                                              panic_text(std::current_exception())));
        if (loop.stream || first)
            log_at(engine_target, spdlog::level::err, "recorder failed: {}", failure.display());
        try {
            loop.release();
        } catch (...) {
            loop.stream.release(); // a stream whose release throws is left to the process's end
            log_at(engine_target, spdlog::level::err, "releasing the stream panicked");
        }
        notify_failure(args.on_failure, std::move(failure));
    }
    // Leaving: an unused failure callback goes first, the exit signal last (the caller's frame drops it).
    args.on_failure = nullptr;
    args.events.close();
}

} // namespace

void name_this_thread(const char * name) {
    // Room for 15 bytes and the terminator, since pthread_setname_np rejects longer names instead
    // of cutting them. For example, "tarvo-recorder-device" is shortened to "tarvo-recorder-".
    char shortened[16] = {};
    std::snprintf(shortened, sizeof shortened, "%s", name);
    pthread_setname_np(pthread_self(), shortened);
}

void run_device_thread(DeviceThreadArgs args) {
    name_this_thread("tarvo-recorder-device");
    std::expected<CaptureCore, RecorderError> core =
        std::unexpected(RecorderError::bare(RecorderErrorKind::Processing));
    try {
        core = start_capture_engine(*args.backend, args.config, args.shared, std::move(args.stream_events),
                                    args.timeouts.stop_flush_bound);
    } catch (...) {
        core = std::unexpected(
            RecorderError::make(*args.shared, RecorderErrorKind::Processing,
                                "the device thread panicked: " + panic_text(std::current_exception())));
    }
    // Held across both the state change and the send, so an opener that sees ResultSent under this
    // lock knows the result has already been sent.
    std::unique_lock guard(args.open_state->lock);
    if (!core) {
        args.open_state->state = OpenState::ResultSent;
        args.result.send(OpenResult{std::nullopt, std::move(core.error())});
        return;
    }
    if (args.open_state->state == OpenState::Abandoned) {
        // The opener has already returned its timeout error, so this thread is the stream's last
        // owner and must release it here.
        guard.unlock();
        log_at(engine_target, spdlog::level::warn,
               "the platform finished opening a stream after open timed out; releasing it");
        core->stream.reset();
        log_at(engine_target, spdlog::level::debug, "released the late-opened stream");
        return;
    }
    args.open_state->state = OpenState::ResultSent;
    OpenSuccess success;
    success.info = StreamInfo{core->device,      core->device_rate,   core->device_channels,
                              core->output_rate, core->ring_channels, core->frames_per_chunk};
    success.delivery = std::move(core->delivery);
    args.result.send(OpenResult{std::move(success), std::nullopt});
    // Has to happen before control_loop, which does not return until the engine shuts down or the
    // loop throws.
    guard.unlock();
    args.result.reset();
    control_loop(args, std::move(core->stream));
}

} // namespace recorder
