/*
 * Moves captured samples from the ring to the sink of the current recording and carries out start,
 * stop and close commands in between. run repeats pass, which performs waiting commands and then
 * drains the ring through feed_samples into the stage; deliver hands the resulting chunks to the
 * sink. A recording exists from start to stop, and once its end is set, that first cause is kept
 * and later audio is discarded. The flags and counters in shared_ link this thread to the audio
 * side, and a failure recorded there ends the recording on the next pass.
 */
#include "capture/delivery/delivery.h"

#include "capture/log.h"
#include "capture/panic.h"

#include <algorithm>
#include <thread>

namespace recorder {

struct Delivery::Recording {
    std::unique_ptr<Sink> sink;
    // Empty while the recording is live. It can be set long before the stop command, which then
    // still returns the sink along with this cause.
    std::optional<RecordingEnd> end;
    Instant start;
    std::optional<Duration> first_audio;
    std::uint64_t dropped_total = 0;
    // Counts frames read from the ring, at the device's rate; delivered_frames counts those the
    // sink accepted after the stage, so the two need not match.
    std::uint64_t input_frames = 0;
    std::uint64_t delivered_frames = 0;
    // Length of the run of all-zero frames still in progress. It is merged into longest_zero_run
    // only when a nonzero frame ends it.
    std::uint64_t zero_run = 0;
    std::uint64_t longest_zero_run = 0;
    // Counts the times a loss was booked, not the frames lost.
    std::uint32_t overruns = 0;
    bool nonzero_seen = false;
};

namespace {

double as_seconds(Duration d) {
    return std::chrono::duration<double>(std::max(Duration(0), d)).count();
}

} // namespace

// drain_limit_ caps one drain step at a twentieth of a second, so commands and flags are looked at
// between steps. At 48000 Hz with two ring channels it is 2400 frames, or 4800 samples; the inner
// maximum keeps it at one frame or more for tiny rates.
Delivery::Delivery(DeliveryParts parts, std::shared_ptr<CaptureShared> shared,
                   CommandChannel::Receiver commands, ExitChannel::Sender exit)
    : parts_(std::move(parts)), shared_(std::move(shared)), commands_(std::move(commands)),
      exit_(std::move(exit)),
      drain_limit_(parts_.ring_channels * std::max<std::size_t>(1, parts_.device_rate / 20)),
      thread_start_(shared_->clock->now()) {}

// Ending: the recording and its sink go first, the exit signal last.
Delivery::~Delivery() {
    recording_.reset();
    parts_.stage.reset();
    parts_.consumer = RingConsumer();
    commands_.close();
    shared_.reset();
    // A receiver waiting on this channel can therefore take its closing to mean that the sink and
    // the ring's consumer are already released.
    exit_.reset();
}

void Delivery::run() {
    // Only a command wakes the wait inside pass; new audio does not. The 10 ms therefore also
    // bound how long fresh samples lie unnoticed in an empty ring.
    while (pass(std::chrono::milliseconds(10))) {
    }
}

bool Delivery::pass(Duration wait) {
    shared_->delivery_progress.fetch_add(1, std::memory_order_relaxed);
    const bool has_audio = parts_.consumer.slots() > 0;
    auto got = has_audio ? commands_.try_recv() : commands_.recv_for(wait);
    // With no command sender left, nobody can start or stop a recording, so the thread ends.
    if (got.status == CommandChannel::Status::Closed)
        return false;
    if (got.status == CommandChannel::Status::Value) {
        if (!perform(std::move(*got.value)))
            return false;
        // Takes the commands that queued up meanwhile, in order, before more audio is read. A
        // closed channel just leaves this loop and is noticed by the next pass.
        for (;;) {
            auto more = commands_.try_recv();
            if (more.status != CommandChannel::Status::Value)
                break;
            if (!perform(std::move(*more.value)))
                return false;
        }
    }
    // Audio still in the ring was captured before the failure was seen, so it is delivered first.
    // The end is set last because deliver ignores chunks once it is set.
    if (shared_->failed() && recording_ && !recording_->end) {
        drain_all();
        if (auto text = parts_.stage->flush(*this))
            fail_recording(std::move(*text));
        end_as_failed();
    }
    // The ring is emptied even with no live recording; otherwise it would fill up and the next
    // recording would begin with old audio.
    const bool discard = !recording_ || recording_->end.has_value();
    drain_step(parts_.consumer.capacity(), discard);
    // Reading and clearing in one atomic step means that drops added by the audio side in between
    // are not lost.
    const std::uint64_t dropped = shared_->ring_dropped_frames.exchange(0, std::memory_order_acq_rel);
    if (dropped != 0 && recording_ && !recording_->end)
        account_drops(dropped);
    return true;
}

bool Delivery::perform(DeliveryCommand command) {
    if (auto * s = std::get_if<StartCommand>(&command)) {
        start(std::move(*s));
        return true;
    }
    if (auto * s = std::get_if<StopCommand>(&command)) {
        stop(std::move(*s));
        return true;
    }
    // Any other command closes the recorder. A recording in progress is destroyed with its sink,
    // without flushing the stage or sending an outcome.
    shared_->flush_requested.store(true, std::memory_order_release);
    if (recording_) {
        recording_.reset();
        log_at(delivery_target, spdlog::level::debug, "recorder closed during a recording; discarded it");
    }
    return false;
}

void Delivery::end_as_failed() {
    if (recording_ && !recording_->end) {
        if (auto f = shared_->failure_copy())
            recording_->end = RecordingFailed{std::move(*f)};
    }
}

void Delivery::fail_recording(std::string text) {
    RecorderError latched =
        set_failure(*shared_, RecorderError::make(*shared_, RecorderErrorKind::Processing, std::move(text)));
    if (recording_ && !recording_->end)
        recording_->end = RecordingFailed{std::move(latched)};
}

void Delivery::start(StartCommand command) {
    const Instant now = shared_->clock->now();
    const std::size_t backlog = parts_.consumer.slots();
    log_at(delivery_target, spdlog::level::debug,
           "start processed {} after it was sent; the recording begins with {} audio",
           debug_duration(now - command.sent_at), backlog != 0 ? "the queued" : "the next");
    // Drops and xruns from before this point belong to no recording and must not be charged to the
    // new one. Samples already queued in the ring are kept and become its beginning.
    shared_->ring_dropped_frames.store(0, std::memory_order_release);
    shared_->xrun_count.store(0, std::memory_order_relaxed);
    parts_.stage->reset();
    auto r = std::make_unique<Recording>();
    r->sink = std::move(command.sink);
    // If capture has already failed, the recording is born ended, so the later stop still returns
    // the sink together with the failure.
    if (auto f = shared_->failure_copy())
        r->end = RecordingFailed{std::move(*f)};
    r->start = shared_->clock->now();
    recording_ = std::move(r);
}

// Asks the audio side to flush and waits for its acknowledgement, draining meanwhile so that the
// ring does not fill up. A failure or the time limit ends the wait as well; in each case finish
// delivers what the ring and the stage still hold. A recording that has already ended skips all
// this.
void Delivery::stop(StopCommand command) {
    if (!recording_)
        return; // the reply channel closes unanswered
    if (!recording_->end) {
        const std::uint64_t dropped = shared_->ring_dropped_frames.exchange(0, std::memory_order_acq_rel);
        if (dropped != 0)
            account_drops(dropped);
        auto finish = [&] {
            drain_all();
            if (auto text = parts_.stage->flush(*this))
                fail_recording(std::move(*text));
        };
        if (shared_->failed()) {
            finish();
        } else {
            // An old acknowledgement must be cleared before the request goes out, or the loop
            // below could finish at once and lose the tail. The release store keeps this order.
            shared_->flush_acknowledged.store(false, std::memory_order_relaxed);
            shared_->flush_requested.store(true, std::memory_order_release);
            const Instant t0 = shared_->clock->now();
            for (;;) {
                // The final drain has to follow the acknowledgement, because drain_all measures
                // the ring once and would leave later samples behind.
                if (shared_->flush_acknowledged.load(std::memory_order_acquire)) {
                    finish();
                    shared_->flush_acknowledged.store(false, std::memory_order_relaxed);
                    shared_->flush_requested.store(false, std::memory_order_release);
                    break;
                }
                if (shared_->failed()) {
                    finish();
                    break;
                }
                // The failure is recorded in shared_ while the recording's own end is still empty,
                // so finish can still deliver the remaining audio.
                if (shared_->clock->now() - t0 >= parts_.stop_flush_bound) {
                    set_failure(*shared_,
                                RecorderError::make(
                                    *shared_, RecorderErrorKind::Stalled,
                                    fmt::format("the audio callback did not run for {} s while stopping",
                                                seconds_text(parts_.stop_flush_bound))));
                    finish();
                    break;
                }
                if (drain_step(parts_.consumer.capacity(), false) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Moving the recording out leaves none active. Its own end takes precedence over a shared
    // failure, and only without either does it count as stopped.
    std::unique_ptr<Recording> r = std::move(recording_);
    RecordingEnd end;
    if (r->end)
        end = std::move(*r->end);
    else if (auto f = shared_->failure_copy())
        end = RecordingFailed{std::move(*f)};
    else
        end = RecordingStopped{};
    // log_summary reads the end from the recording, so it must be filled in before that call.
    r->end = end;
    log_summary(*r, shared_->xrun_count.exchange(0, std::memory_order_relaxed));
    command.reply.send(RecordingOutcome{std::move(r->sink), std::move(end), r->dropped_total});
}

void Delivery::log_summary(const Recording & r, std::uint64_t xruns) {
    const double rate = parts_.device_rate;
    if (r.input_frames > 0 && !r.nonzero_seen) {
        log_at(delivery_target, spdlog::level::warn,
               "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted "
               "device, "
               "or a stale stream",
               static_cast<double>(r.input_frames) / rate);
    } else {
        // A silence that lasts to the end of the recording was not merged yet, so both counters
        // are compared. The threshold of device_rate frames is one second.
        const std::uint64_t run = std::max(r.zero_run, r.longest_zero_run);
        if (run >= parts_.device_rate)
            log_at(delivery_target, spdlog::level::debug,
                   "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled "
                   "stream",
                   static_cast<double>(run) / rate);
    }
    if (xruns != 0)
        log_at(delivery_target, spdlog::level::warn,
               "the platform reported {} xruns during the recording: audio may be missing before the library "
               "received it, not counted in dropped_frames",
               xruns);
    std::string summary =
        r.first_audio
            ? fmt::format("first audio after {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(*r.first_audio).count())
            : std::string("no audio");
    summary += fmt::format(", {} frames", r.delivered_frames);
    if (r.dropped_total != 0)
        summary += fmt::format(", {} dropped in {} overruns", r.dropped_total, r.overruns);
    const double secs = as_seconds(shared_->clock->now() - r.start);
    if (std::holds_alternative<RecordingStopped>(*r.end)) {
        if (r.dropped_total == 0)
            log_at(delivery_target, spdlog::level::info, "recording stopped after {:.1f} s: {}", secs,
                   summary);
        else
            log_at(delivery_target, spdlog::level::warn,
                   "recording stopped after {:.1f} s with audio dropped: {}", secs, summary);
    } else if (auto * f = std::get_if<RecordingFailed>(&*r.end)) {
        log_at(delivery_target, spdlog::level::warn, "recording ended early after {:.1f} s ({}): {}", secs,
               kind_name(f->error.kind), summary);
    } else {
        log_at(delivery_target, spdlog::level::warn,
               "recording ended early after {:.1f} s (SinkPanicked): {}", secs, summary);
    }
}

// Feeds at most one capped step to the stage and returns the number of samples taken, not frames.
// A result of zero means that less than one whole frame was waiting.
std::size_t Delivery::drain_step(std::size_t limit, bool discard) {
    shared_->delivery_progress.fetch_add(1, std::memory_order_relaxed);
    std::size_t n = std::min({limit, drain_limit_, parts_.consumer.slots()});
    // Keeps channels aligned by taking whole frames only: 4799 waiting samples with two channels
    // give 4798.
    n -= n % parts_.ring_channels;
    if (n == 0)
        return 0;
    RingSlices s;
    // n never exceeds slots(), so a refusal here means the ring's bookkeeping is broken, and the
    // process stops.
    if (!parts_.consumer.read_chunk(n, s)) {
        std::fprintf(stderr, "tarvo-recorder: reported audio ring slots must be readable\n");
        std::abort();
    }
    feed_samples(s.first, discard);
    // The second slice holds the part that wrapped round to the start of the ring.
    if (!s.second.empty())
        feed_samples(s.second, discard);
    // The slices point into the ring, so the space is given back only after both were consumed.
    parts_.consumer.commit(n);
    return n;
}

void Delivery::drain_all() {
    // Fixed on entry, so an audio side that keeps writing cannot hold the thread here.
    const std::size_t target = parts_.consumer.slots();
    std::size_t done = 0;
    while (done < target) {
        const std::size_t n = drain_step(target - done, false);
        if (n == 0)
            break;
        done += n;
    }
    const std::uint64_t dropped = shared_->ring_dropped_frames.exchange(0, std::memory_order_acq_rel);
    if (dropped != 0 && recording_ && !recording_->end)
        account_drops(dropped);
}

void Delivery::feed_samples(std::span<const float> run, bool discard) {
    // Logged once per Delivery, even when the audio is discarded.
    if (!first_audio_logged_) {
        first_audio_logged_ = true;
        log_at(delivery_target, spdlog::level::debug, "first audio arrived {} after the stream started",
               debug_duration(shared_->clock->now() - thread_start_));
    }
    if (discard || !recording_ || recording_->end)
        return;
    Recording & r = *recording_;
    const std::size_t ch = parts_.ring_channels;
    r.input_frames += run.size() / ch;
    for (std::size_t f = 0; f + ch <= run.size(); f += ch) {
        // A frame is silent only if all its channels are exactly zero. Two silent frames followed
        // by one with a nonzero sample leave longest_zero_run at 2 and zero_run at 0.
        bool zero = true;
        for (std::size_t c = 0; c < ch; ++c)
            zero = zero && run[f + c] == 0.0f;
        if (zero) {
            ++r.zero_run;
        } else {
            r.longest_zero_run = std::max(r.longest_zero_run, r.zero_run);
            r.zero_run = 0;
            r.nonzero_seen = true;
        }
    }
    if (auto text = parts_.stage->feed(run, *this))
        fail_recording(std::move(*text));
}

// A recording must exist; the callers check that. The total saturates: UINT64_MAX - 1 plus 3 wraps
// to 1, which is below the old total, so UINT64_MAX is stored. Only the first loss is logged here,
// the rest through the summary.
void Delivery::account_drops(std::uint64_t count) {
    Recording & r = *recording_;
    const std::uint64_t before = r.dropped_total;
    r.dropped_total = before + count < before ? UINT64_MAX : before + count;
    ++r.overruns;
    if (r.overruns == 1)
        log_at(delivery_target, spdlog::level::warn,
               "microphone capture ring dropped {} frames; continuing the active recording", count);
}

void Delivery::deliver(const AudioChunk & chunk) {
    // Tested per chunk because one call into the stage may yield several, and a sink that has
    // thrown must not be called again.
    if (!recording_ || recording_->end)
        return;
    Recording & r = *recording_;
    try {
        r.sink->handle(chunk);
    } catch (...) {
        const std::string text = panic_text(std::current_exception());
        log_at(delivery_target, spdlog::level::err, "the sink panicked; ending the recording: {}", text);
        r.end = SinkPanicked{text};
        return;
    }
    // Taken after the sink returns, so it includes the time of the first handle call; a chunk that
    // made the sink throw counts neither here nor in delivered_frames.
    if (!r.first_audio)
        r.first_audio =
            std::max(Duration(0), std::chrono::duration_cast<Duration>(shared_->clock->now() - r.start));
    r.delivered_frames += chunk.frames;
}

} // namespace recorder
