/*
 * Implements the engine handle that callers use, on top of a device thread that owns the stream
 * and a delivery thread that writes to the sink. open starts the device thread, waits for its
 * result, and only then starts the delivery thread with the parts that came back. start and stop
 * move a small state machine and send commands to the delivery thread, while failures are latched
 * in the shared capture state. close signals both threads and waits a bounded time for each,
 * detaching one that does not finish.
 */
#include "capture/engine/engine_impl.h"

#include "capture/log.h"

#include <system_error>

namespace recorder {
namespace {

// Uses the real steady clock, not the clock from the environment, so a replaced clock does not
// change how long the waits in open, stop and close last.
std::chrono::steady_clock::time_point deadline_after(Duration d) {
    return std::chrono::steady_clock::now() + d;
}

RecorderError spawn_error(const std::system_error & e) {
    return RecorderError::bare(RecorderErrorKind::Backend,
                               fmt::format("cannot spawn a thread: {}", e.what()));
}

} // namespace

CaptureEngine::CaptureEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureEngine::CaptureEngine(CaptureEngine &&) noexcept = default;
// The engine being replaced is closed first, because destroying its still joinable threads would
// terminate the process. An error from that close is dropped.
CaptureEngine & CaptureEngine::operator=(CaptureEngine && other) noexcept {
    if (this != &other) {
        if (impl_)
            (void)close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// A moved-from engine has no impl_ and nothing to close. After an explicit close(), the call here
// finds no thread group and succeeds at once.
CaptureEngine::~CaptureEngine() {
    if (!impl_)
        return;
    if (auto closed = close(); !closed)
        log_at(library_target, spdlog::level::warn, "closing the recorder on drop failed: {}",
               closed.error().display());
}

std::expected<CaptureEngine, RecorderError> CaptureEngine::open(RecorderConfig config,
                                                                EngineEnvironment env) {
    // The fallback clock is borrowed, so its shared_ptr gets a deleter that does nothing.
    std::shared_ptr<const Clock> clock =
        env.clock ? env.clock : std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {});
    std::shared_ptr<InputBackend> backend = env.backend ? env.backend : default_backend();
    const Instant began = clock->now();
    // Shared between the handle and the failure callback, so the callback can still set it after
    // the handle is gone. It is set before the user's notice runs, so has_failed() is already true
    // inside that notice.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    FailureCallback on_failure = [failed, notice = std::move(env.on_failure)](RecorderError error) {
        failed->store(true, std::memory_order_release);
        if (notice)
            notice(error);
    };

    // Both limits are allowed values, and an unset rate skips the check.
    if (config.sample_rate &&
        (*config.sample_rate < min_sample_rate || *config.sample_rate > max_sample_rate))
        return std::unexpected(
            RecorderError::bare(RecorderErrorKind::UnsupportedFormat,
                                fmt::format("sample_rate {} Hz is outside {}..={} Hz", *config.sample_rate,
                                            min_sample_rate, max_sample_rate)));
    if (config.frames_per_chunk && *config.frames_per_chunk == 0)
        return std::unexpected(
            RecorderError::bare(RecorderErrorKind::UnsupportedFormat, "frames_per_chunk must be at least 1"));

    auto [event_tx, event_rx] = EventChannel::make();
    auto shared = std::make_shared<CaptureShared>(clock, event_tx);
    auto [result_tx, result_rx] = Channel<OpenResult>::make();
    auto open_state = std::make_shared<OpenStateCell>();
    auto [device_exit_tx, device_exit_rx] = ExitChannel::make();
    // Read before config is moved into the device thread's arguments below.
    const bool hold_headset = config.hold_headset;
    const CaptureTimeouts timeouts = env.timeouts;

    std::thread device;
    try {
        DeviceThreadArgs args{std::move(config),
                              timeouts,
                              shared,
                              std::move(event_rx),
                              event_tx,
                              std::move(result_tx),
                              open_state,
                              std::move(device_exit_tx),
                              backend,
                              std::move(on_failure)};
        device = std::thread([a = std::move(args)]() mutable { run_device_thread(std::move(a)); });
    } catch (const std::system_error & e) {
        return std::unexpected(spawn_error(e));
    }

    // A timeout here does not settle the matter, because the device thread may be sending its
    // result at this moment. The state under open_state->lock decides: either the result was sent
    // and is used, or the open is abandoned and the device thread releases whatever it opens
    // later.
    auto got = result_rx.recv_until(deadline_after(timeouts.open_timeout));
    if (got.status == Channel<OpenResult>::Status::Timeout) {
        std::unique_lock guard(open_state->lock);
        if (open_state->state == OpenState::ResultSent) {
            guard.unlock();
            // Does not wait for the platform: the device thread sends its result under the lock
            // that was just held, so the result is already there.
            got = result_rx.recv();
        } else {
            open_state->state = OpenState::Abandoned;
            guard.unlock();
            RecorderError error = RecorderError::make(
                *shared, RecorderErrorKind::OpenTimedOut,
                fmt::format("no result within {} s", seconds_text(timeouts.open_timeout)));
            log_at(engine_target, spdlog::level::warn,
                   "{}; the opening thread is detached and will release the stream if the platform call ever "
                   "completes",
                   error.display());
            // Joining could block for as long as the platform call does, and destroying a joinable
            // std::thread would terminate the process.
            device.detach();
            return std::unexpected(std::move(error));
        }
    }
    // The channel closed without a value, so the device thread has dropped its sender and is on
    // its way out.
    if (got.status != Channel<OpenResult>::Status::Value) {
        device.join();
        return std::unexpected(RecorderError::make(*shared, RecorderErrorKind::Processing,
                                                   "the device thread exited during open"));
    }
    OpenResult result = std::move(*got.value);
    if (!result.success) {
        device.join();
        log_at(engine_target, spdlog::level::warn, "open failed: {}", result.error->display());
        return std::unexpected(std::move(*result.error));
    }

    auto impl = std::make_unique<Impl>();
    impl->info = result.success->info;
    auto [command_tx, command_rx] = CommandChannel::make();
    auto [delivery_exit_tx, delivery_exit_rx] = ExitChannel::make();
    std::thread delivery;
    try {
        auto body = std::make_unique<Delivery>(std::move(result.success->delivery), shared,
                                               std::move(command_rx), std::move(delivery_exit_tx));
        delivery = std::thread([d = std::move(body)]() mutable {
            name_this_thread("tarvo-recorder-delivery");
            d->run();
            // Destroying the body on this thread also drops the exit sender it owns, and that
            // closing is what close() waits for.
            d.reset();
        });
    } catch (const std::system_error & e) {
        // The device thread is already in its control loop with an open stream; Shutdown makes it
        // release the stream and end by itself.
        event_tx.send(Shutdown{});
        device.detach();
        return std::unexpected(spawn_error(e));
    }

    const StreamInfo & info = impl->info;
    log_at(engine_target, spdlog::level::info,
           "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks",
           info.device.name, info.device.backend,
           std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - began).count(),
           info.device_rate, info.device_channels, info.output_rate, info.output_channels,
           info.frames_per_chunk);

    impl->commands = std::move(command_tx);
    impl->timeouts = timeouts;
    impl->shared = shared;
    impl->backend = std::move(backend);
    // Taken before the thread object is moved into the group, since a moved-from std::thread
    // reports an empty id. stop() and close() compare against it to notice calls made from inside
    // the sink.
    impl->delivery_id = delivery.get_id();
    impl->group.emplace(ThreadGroup{std::move(device_exit_rx), std::move(delivery_exit_rx), event_tx,
                                    std::move(device), std::move(delivery)});
    impl->hold_headset = hold_headset;
    impl->failed = std::move(failed);
    return CaptureEngine(std::move(impl));
}

// Holds state_lock throughout, so two starts cannot both see Idle. The state becomes Recording
// only after the command was accepted; the earlier returns leave it Idle.
std::expected<void, RecorderError> CaptureEngine::start(std::unique_ptr<Sink> sink) {
    Impl & e = *impl_;
    std::lock_guard guard(e.state_lock);
    if (e.state != RecordingState::Idle)
        return std::unexpected(RecorderError::bare(RecorderErrorKind::AlreadyRecording));
    if (auto f = e.shared->failure_copy())
        return std::unexpected(std::move(*f));
    if (e.backend->supports_permission_query() &&
        e.backend->microphone_permission() == MicrophonePermission::Denied) {
        RecorderError denied = RecorderError::make(*e.shared, RecorderErrorKind::PermissionDenied);
        denied.with_permission_message();
        // The denial is latched, so later starts return at the failure check above without asking
        // for permission again.
        return std::unexpected(set_failure(*e.shared, std::move(denied)));
    }
    const Instant sent_at = e.shared->clock->now();
    if (!e.commands.send(StartCommand{std::move(sink), sent_at}))
        return std::unexpected(
            set_failure(*e.shared, RecorderError::make(*e.shared, RecorderErrorKind::Processing,
                                                       "the delivery thread exited")));
    e.state = RecordingState::Recording;
    {
        std::lock_guard rec(e.shared->recording_lock);
        e.shared->recording_started_at = e.shared->clock->now();
    }
    if (e.hold_headset)
        e.shared->events.send(HoldHeadset{true});
    return {};
}

std::expected<RecordingOutcome, RecorderError> CaptureEngine::stop() {
    Impl & e = *impl_;
    CaptureShared & shared = *e.shared;
    // The reply comes from the delivery thread, so waiting for it on that same thread could only
    // time out. Returning before the state changes leaves the recording running.
    if (std::this_thread::get_id() == e.delivery_id) {
        log_at(engine_target, spdlog::level::warn,
               "stop called from inside the sink; the recording continues");
        return std::unexpected(RecorderError::bare(RecorderErrorKind::StopFromSink));
    }
    {
        std::lock_guard guard(e.state_lock);
        if (e.state != RecordingState::Recording)
            return std::unexpected(RecorderError::bare(RecorderErrorKind::NotRecording));
        // The lock is not held during the wait below. Stopping keeps others out instead: a second
        // stop gets NotRecording and a start gets AlreadyRecording, both without blocking.
        e.state = RecordingState::Stopping;
    }

    // Catches a suspension that the watchdog has not yet had a tick to report. With a bound of 5
    // s, a last tick at uptime 100 s and a stop at 130 s, the gap is 30 s and Stalled is latched.
    // The recording must have begun no later than the last tick, or part of the gap could lie
    // before it.
    if (!shared.failed()) {
        const std::optional<Instant> rec = shared.recording_start();
        std::lock_guard tick(shared.tick_lock);
        Duration gap = shared.clock->uptime() - shared.tick.last_tick_uptime;
        gap = gap < Duration(0) ? Duration(0) : gap;
        if (gap >= e.timeouts.stall_bound && rec && *rec <= shared.tick.last_tick_at)
            set_failure(shared, RecorderError::make(
                                    shared, RecorderErrorKind::Stalled,
                                    fmt::format("the process was suspended for {} s during a recording "
                                                "(system sleep?), so the audio has a gap (bound {} s)",
                                                seconds_text(gap), seconds_text(e.timeouts.stall_bound))));
    }

    // Placeholder, as std::expected must hold something; each branch below replaces it.
    std::expected<RecordingOutcome, RecorderError> answer =
        std::unexpected(RecorderError::bare(RecorderErrorKind::Processing));
    // An earlier failure explains the missing thread better than a general one, so it is
    // preferred.
    auto latched_or_gone = [&] {
        if (auto f = shared.failure_copy())
            return *f;
        return set_failure(
            shared, RecorderError::make(shared, RecorderErrorKind::Processing, "the delivery thread exited"));
    };
    std::optional<RecorderError> latched = shared.failure_copy();
    // After this failure the sink is known to be stuck, so stop does not spend another
    // stop_timeout on it. Other latched failures still go through the delivery thread, whose reply
    // then becomes the answer.
    if (latched && latched->kind == RecorderErrorKind::SinkStalled) {
        answer = std::unexpected(std::move(*latched));
    } else {
        auto [reply_tx, reply_rx] = Channel<RecordingOutcome>::make();
        if (!e.commands.send(StopCommand{std::move(reply_tx)})) {
            answer = std::unexpected(latched_or_gone());
        } else {
            auto got = reply_rx.recv_until(deadline_after(e.timeouts.stop_timeout));
            if (got.status == Channel<RecordingOutcome>::Status::Value) {
                answer = std::move(*got.value);
            } else if (got.status == Channel<RecordingOutcome>::Status::Timeout) {
                RecorderError stalled = RecorderError::make(
                    shared, RecorderErrorKind::SinkStalled,
                    fmt::format("stop did not complete within {} s", seconds_text(e.timeouts.stop_timeout)));
                RecorderError copy = set_failure(shared, stalled);
                // set_failure may hand back a failure of another kind, which the caller then
                // receives; the stall is logged here so that it is not lost.
                if (copy.kind != RecorderErrorKind::SinkStalled)
                    log_at(engine_target, spdlog::level::err, "recording lost: {}", stalled.display());
                answer = std::unexpected(std::move(copy));
            } else {
                answer = std::unexpected(latched_or_gone());
            }
        }
    }

    if (e.hold_headset)
        shared.events.send(HoldHeadset{false});
    {
        // Cleared before the state returns to Idle, otherwise a new start could slip in and have
        // its fresh start time wiped. The inner scope frees recording_lock before state_lock is
        // taken, because start() takes them in the opposite order.
        std::lock_guard rec(shared.recording_lock);
        shared.recording_started_at.reset();
    }
    std::lock_guard guard(e.state_lock);
    e.state = RecordingState::Idle;
    return answer;
}

// The first caller moves the group out under the lock and does the work; later or concurrent
// callers find it empty and get success at once, even if the first close times out.
std::expected<void, RecorderError> CaptureEngine::close() {
    Impl & e = *impl_;
    std::optional<ThreadGroup> group;
    {
        std::lock_guard guard(e.group_lock);
        if (!e.group)
            return {};
        group = std::move(e.group);
        e.group.reset();
    }
    // Both signals go out before either wait, so the two threads wind down side by side.
    e.commands.send(CloseCommand{});
    group->events.send(Shutdown{});

    std::optional<RecorderError> timed_out;
    auto device_done = group->device_exit.recv_until(deadline_after(e.timeouts.close_timeout));
    // Closed is the good outcome: the device thread has dropped its exit sender, so the join is
    // short.
    if (device_done.status == ExitChannel::Status::Closed) {
        group->device.join();
    } else {
        timed_out = RecorderError::make(*e.shared, RecorderErrorKind::CloseTimedOut,
                                        fmt::format("the platform did not release the stream within {} s",
                                                    seconds_text(e.timeouts.close_timeout)));
        log_at(engine_target, spdlog::level::warn,
               "{}; the device thread is detached and the stream may stay open until the process exits",
               timed_out->display());
        group->device.detach();
    }

    // A thread cannot join itself, so a close from inside the sink lets the delivery thread go.
    if (std::this_thread::get_id() == e.delivery_id) {
        log_at(engine_target, spdlog::level::debug,
               "closed from inside the sink; the delivery thread exits after it returns");
        group->delivery.detach();
    } else {
        auto delivery_done =
            group->delivery_exit.recv_until(deadline_after(e.timeouts.delivery_exit_timeout));
        if (delivery_done.status == ExitChannel::Status::Closed) {
            group->delivery.join();
        } else {
            // A sink that is still busy is only logged; the returned error covers the device
            // thread's timeout alone.
            log_at(engine_target, spdlog::level::warn,
                   "the delivery thread is still inside the sink; it is detached");
            group->delivery.detach();
        }
    }
    if (!timed_out)
        log_at(engine_target, spdlog::level::debug, "recorder closed");
    if (timed_out)
        return std::unexpected(std::move(*timed_out));
    return {};
}

bool CaptureEngine::has_failed() const {
    return impl_->failed->load(std::memory_order_acquire);
}
// Sets only this flag. start() and stop() look at the failure latched in the shared state, so they
// are not affected.
void CaptureEngine::mark_failed() {
    impl_->failed->store(true, std::memory_order_release);
}
const StreamInfo & CaptureEngine::info() const {
    return impl_->info;
}

std::expected<std::vector<InputDevice>, RecorderError> list_input_devices() {
    return list_input_devices(*default_backend());
}

std::expected<std::vector<InputDevice>, RecorderError> list_input_devices(InputBackend & backend) {
    auto listed = backend.list_input_devices();
    if (!listed)
        return std::unexpected(RecorderError::from_backend(listed.error(), std::nullopt));
    return std::move(*listed);
}

std::expected<std::unique_ptr<DeviceWatch>, RecorderError>
watch_input_devices(DeviceNoticeCallback callback) {
    auto watch = default_backend()->watch_devices(std::move(callback));
    if (!watch)
        return std::unexpected(RecorderError::from_backend(watch.error(), std::nullopt));
    return std::move(*watch);
}

} // namespace recorder
