/*
 * Owns the microphone stream, the voice detector and the state of the current recording. A start
 * opens the stream if needed, lends the detector to a sink and hands that sink to the engine; a
 * stop or cancel takes the sink back, recovers the detector and then keeps or closes the stream
 * according to the mode. Where locks nest they are taken in the order status, stream, recorder,
 * engine recording, detector, and new code must keep to it. Generation counters let late timers,
 * failure reports and stops notice that they have been overtaken.
 */
#include "managers/audio/recording_manager.h"

#include "audio_toolkit/log.h"
#include "managers/unconnected_hooks.h"

#include <fmt/format.h>

#include <cmath>

#include <thread>

namespace sonvera::audio {
namespace {

using audio_toolkit::log_at;
using audio_toolkit::log_debug;
using audio_toolkit::log_info;
using audio_toolkit::log_warn;
using RecordingClock = std::chrono::steady_clock;
namespace level = spdlog::level;

// Fixed to three decimals, so 1500 microseconds reads "1.500ms".
std::string millis(RecordingClock::duration d) {
    return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Writes the bars as a JSON array, such as "[0.5,0.25]". JSON has no form for NaN or infinity, so
// those go out as zero; no bars give "[]".
std::string level_payload(const std::vector<float> & bars) {
    std::string text = "[";
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (i)
            text += ',';
        text += fmt::format("{}", std::isfinite(bars[i]) ? bars[i] : 0.0f);
    }
    return text + "]";
}

// The engine's sink for one recording: the toolkit's capture sink on the delivery thread.
class RecordingSink final : public recorder::Sink {
public:
    explicit RecordingSink(audio_toolkit::CaptureSink sink) : sink_(std::move(sink)) {}
    void handle(const recorder::AudioChunk & chunk) override {
        sink_.on_chunk(chunk.samples, chunk.frames, chunk.sample_rate, chunk.channels);
    }
    // Callable on an rvalue because it uses up the capture sink; the result carries both the
    // samples and the detector, so it is also how a detector gets back to the manager.
    audio_toolkit::FinishedCapture finish() && { return std::move(sink_).finish(); }

private:
    audio_toolkit::CaptureSink sink_;
};

// What the engine holds: the manager keeps its own share, so a refused start still gives the detector
// back.
class EngineSink final : public recorder::Sink {
public:
    explicit EngineSink(std::shared_ptr<RecordingSink> target) : target_(std::move(target)) {}
    void handle(const recorder::AudioChunk & chunk) override { target_->handle(chunk); }
    RecordingSink & target() { return *target_; }

private:
    std::shared_ptr<RecordingSink> target_;
};

// Gives null for an empty pointer or a sink of another type. The result is borrowed and stays
// valid while some share of the recording sink is held.
RecordingSink * recording_sink(const std::unique_ptr<recorder::Sink> & sink) {
    auto * engine_sink = dynamic_cast<EngineSink *>(sink.get());
    return engine_sink ? &engine_sink->target() : nullptr;
}

// Zero means there is no usable detector. A lent slot still knows its frame size, so a stream can
// be opened while the detector is out with a sink.
std::size_t slot_frame_size(const VadSlot & slot) {
    if (const auto * ready = std::get_if<VadReady>(&slot))
        return ready->detector.vad ? ready->detector.vad->frame_size() : 0;
    if (const auto * lent = std::get_if<VadLent>(&slot))
        return lent->frame_size;
    return 0;
}

} // namespace

std::string_view vad_backend_label(settings::VadBackend backend) {
    return backend == settings::VadBackend::silero ? "Silero" : "Earshot";
}

std::vector<std::string> AudioRecordingManager::unconnected_hooks() const {
    UnconnectedHooks hooks;
    hooks.check(parts_.app, "app");
    hooks.check(parts_.devices.list_devices, "devices.list_devices");
    hooks.check(parts_.devices.lid_closed, "devices.lid_closed");
    hooks.check(parts_.mute.query, "mute.query");
    hooks.check(parts_.mute.set, "mute.set");
    hooks.check(parts_.live_audio, "live_audio");
    return hooks.names;
}

// Reads the settings through the app handle, which must therefore be set. No stream is opened
// here; create does that.
AudioRecordingManager::AudioRecordingManager(AudioManagerParts parts) : parts_(std::move(parts)) {
    const auto settings = parts_.app->get_settings();
    mode_ = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
    selected_channel_ = settings.selected_channel;
    // The callback is passed on to the capture sinks, so it holds the app weakly: it does not keep
    // the app alive, and levels that arrive after the app is gone are dropped.
    level_callback_ = [app =
                           std::weak_ptr<const AudioAppHandle>(parts_.app)](const std::vector<float> & bars) {
        if (auto alive = app.lock())
            alive->emit("mic-level", level_payload(bars));
    };
}

AudioRecordingManager::~AudioRecordingManager() {
    std::lock_guard stream(stream_lock_);
    if (stream_open_)
        close_stream_locked();
}

std::expected<std::shared_ptr<AudioRecordingManager>, recorder::RecorderError>
AudioRecordingManager::create(AudioManagerParts parts) {
    // The stream is opened after a shared_ptr owns the manager, since open_stream_locked calls
    // weak_from_this, which would give an empty pointer inside the constructor and lose the
    // failure reports.
    std::shared_ptr<AudioRecordingManager> manager(new AudioRecordingManager(std::move(parts)));
    if (manager->mode() == MicrophoneMode::AlwaysOn) {
        if (auto opened = manager->start_microphone_stream(); !opened) {
            // Without the fallback, a failed open fails the whole creation. With it, the manager
            // survives in on-demand mode and the next recording tries the microphone again.
            if (!manager->parts_.fall_back_to_on_demand)
                return std::unexpected(opened.error());
            log_at(level::warn, audio_target,
                   "Cannot open the microphone for the always-on mode ({}); opening it on demand instead",
                   opened.error().display());
            std::lock_guard guard(manager->mode_lock_);
            manager->mode_ = MicrophoneMode::OnDemand;
        }
    }
    return manager;
}

MicrophoneMode AudioRecordingManager::mode() const {
    std::lock_guard guard(mode_lock_);
    return mode_;
}

bool AudioRecordingManager::is_stream_open() const {
    std::lock_guard guard(stream_lock_);
    return stream_open_;
}

std::optional<std::uint16_t> AudioRecordingManager::selected_channel() const {
    std::lock_guard guard(channel_lock_);
    return selected_channel_;
}

std::optional<recorder::StreamInfo> AudioRecordingManager::stream_info() const {
    std::lock_guard guard(recorder_lock_);
    if (!recorder_)
        return std::nullopt;
    return recorder_->info();
}

// ---- the stream -------------------------------------------------------------------------------------

std::expected<void, recorder::RecorderError> AudioRecordingManager::start_microphone_stream() {
    std::lock_guard stream(stream_lock_);
    return open_stream_locked();
}

// The caller must hold stream_lock_. A live stream makes this a no-op, and a failed one is closed
// and replaced. stream_open_ is set once the new engine is in place, so an error on the way leaves
// the stream marked closed.
std::expected<void, recorder::RecorderError> AudioRecordingManager::open_stream_locked() {
    if (stream_open_) {
        {
            std::lock_guard guard(recorder_lock_);
            if (recorder_ && !recorder_->has_failed()) {
                log_at(level::trace, audio_target, "Microphone stream already active");
                return {};
            }
        }
        log_warn(audio_target, "Microphone stream failed; reopening");
        close_stream_locked();
        // The cached device may be the one that just failed, so the next resolve has to look
        // again.
        device_cache_.invalidate();
    }
    const auto started = RecordingClock::now();
    // Undoes a mute left from an earlier recording, so that apply_mute can read the user's real
    // setting afresh.
    remove_mute_quietly();
    const auto settings = parts_.app->get_settings();

    auto phase = RecordingClock::now();
    auto resolved = resolve_device(device_cache_, settings, parts_.devices);
    const auto device_resolve = RecordingClock::now() - phase;

    phase = RecordingClock::now();
    // The detector must be loaded before the recorder is opened, because open_recorder is given
    // its frame size.
    if (auto loaded = preload_vad(); !loaded)
        return std::unexpected(
            recorder::RecorderError::bare(recorder::RecorderErrorKind::Processing, loaded.error()));
    std::size_t frame_size = 0;
    {
        std::lock_guard guard(vad_lock_);
        frame_size = slot_frame_size(vad_);
    }
    if (frame_size == 0)
        return std::unexpected(
            recorder::RecorderError::bare(recorder::RecorderErrorKind::Processing, "VAD is not available"));
    const auto vad_ensure = RecordingClock::now() - phase;

    const auto channel = selected_channel();
    // A stream that fails while it records ends the recording at once, keeping what came before.
    DeviceEnvironment devices = parts_.devices;
    // Ties failure reports to this one stream. If the counter was 4, this stream is 5, and closing
    // it makes the counter 6, so a report carrying 5 is then ignored. The callback keeps its own
    // copy of the counter's pointer, as it reads the count before it knows whether the manager
    // still exists.
    const std::uint64_t generation = stream_generation_->fetch_add(1) + 1;
    devices.engine.on_failure = [weak = weak_from_this(), current = stream_generation_, generation,
                                 earlier = std::move(devices.engine.on_failure)](const recorder::RecorderError & error) {
        if (earlier)
            earlier(error);
        if (current->load() != generation)
            return; // late news of a stream already closed
        if (auto self = weak.lock())
            self->microphone_failed(generation, error);
    };
    phase = RecordingClock::now();
    auto opened = open_recorder(resolved.device_id, channel, frame_size, devices);
    // A retry makes sense when the device came from the cache, which may be out of date. A device
    // resolved just now would give the same answer, so its error is returned at once.
    if (!opened && resolved.from_cache) {
        log_warn(audio_target, "Recorder open failed ({}); re-resolving device and retrying once",
                 opened.error().display());
        device_cache_.invalidate();
        resolved = resolve_device(device_cache_, settings, parts_.devices);
        opened = open_recorder(resolved.device_id, channel, frame_size, devices);
    }
    const auto open = RecordingClock::now() - phase;
    if (!opened)
        return std::unexpected(opened.error());
    log_debug(audio_target, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
              millis(device_resolve), millis(vad_ensure), millis(open));
    {
        std::lock_guard guard(recorder_lock_);
        recorder_.reset();
        recorder_.emplace(std::move(*opened));
    }
    stream_open_ = true;
    // Waits for a successful open, so a failed attempt does not make the app forget the chosen
    // microphone.
    if (resolved.missing_microphone)
        forget_missing_microphone(*parts_.app, *resolved.missing_microphone);
    log_info(audio_target, "Microphone stream initialized in {}", millis(RecordingClock::now() - started));
    return {};
}

void AudioRecordingManager::stop_microphone_stream() {
    std::lock_guard stream(stream_lock_);
    if (!stream_open_)
        return;
    close_stream_locked();
    log_debug(audio_target, "Microphone stream stopped");
}

// The caller must hold stream_lock_. The generation is raised first, so that a failure reported
// while the engine shuts down counts as old news.
void AudioRecordingManager::close_stream_locked() {
    stream_generation_->fetch_add(1);
    remove_mute_quietly();
    std::optional<recorder::CaptureEngine> engine;
    {
        std::lock_guard guard(recorder_lock_);
        // Moving the engine out lets it close without recorder_lock_ held, and others see an empty
        // recorder from here on.
        engine.swap(recorder_);
    }
    if (engine)
        close_engine(std::move(*engine));
    stream_open_ = false;
}

void AudioRecordingManager::close_engine(recorder::CaptureEngine engine) {
    {
        std::lock_guard guard(engine_recording_lock_);
        if (engine_recording_) {
            // The recording under a closing stream is discarded; its detector goes with it.
            auto stopped = engine.stop();
            // A stop that yields our sink puts its detector back in the slot. If no sink comes
            // back, the lent detector is lost with it, so the slot is emptied and preload_vad will
            // build another.
            if (stopped && stopped->sink) {
                if (auto * sink = recording_sink(stopped->sink))
                    return_vad(std::move(*sink).finish().vad);
            } else {
                std::lock_guard vad(vad_lock_);
                if (std::holds_alternative<VadLent>(vad_))
                    vad_ = VadEmpty{};
            }
            engine_recording_ = false;
        }
    }
    // A failed close is just logged; the caller still marks the stream closed.
    if (auto closed = engine.close(); !closed)
        log_warn(audio_target, "Closing the microphone failed: {}", closed.error().display());
}

// ---- idle close -------------------------------------------------------------------------------------

void AudioRecordingManager::schedule_idle_close() {
    // Each timer remembers its own number. One scheduled at 8 gives up once a later schedule has
    // moved the counter to 9.
    const std::uint64_t generation = idle_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    const auto delay = parts_.idle_close_delay;
    std::thread([weak = weak_from_this(), generation, delay] {
        std::this_thread::sleep_for(delay); // resumes after signals for the remaining time
        auto manager = weak.lock();
        if (!manager)
            return;
        // Held through the close, so a recording cannot start between the idle check and the
        // closing of its stream. Declared after the manager pointer, so the lock is released
        // before what may be the last share destroys the mutex.
        std::lock_guard status(manager->status_lock_);
        if (manager->idle_generation_.load(std::memory_order_acquire) != generation ||
            !std::holds_alternative<RecordingIdle>(manager->status_))
            return;
        log_info(audio_target, "Closing idle microphone stream after {}s",
                 std::chrono::duration<double>(delay).count());
        manager->stop_microphone_stream();
    }).detach();
}

// ---- mute -------------------------------------------------------------------------------------------

void AudioRecordingManager::set_system_output_muted(bool muted) {
    if (parts_.mute.set)
        parts_.mute.set(muted);
}

// Takes the stream lock before the mute lock, the same order as closing a stream does.
void AudioRecordingManager::apply_mute() {
    std::lock_guard stream(stream_lock_);
    std::lock_guard guard(mute_lock_);
    // A second call must stop here: it would read our own mute as the previous state, and the
    // output would then stay muted after the recording.
    if (mute_.did_mute || !stream_open_)
        return;
    mute_.previous_muted = parts_.mute.query ? parts_.mute.query() : std::nullopt;
    if (!mute_.previous_muted) {
        // Nothing could be read, so nothing could be restored faithfully: leave the output alone.
        log_debug(audio_target, "Mute skipped: the output's mute state cannot be read");
        return;
    }
    set_system_output_muted(true);
    mute_.did_mute = true;
    log_debug(audio_target, "Mute applied (prev_muted={})", *mute_.previous_muted);
}

void AudioRecordingManager::remove_mute() {
    remove_mute_impl(true);
}
void AudioRecordingManager::remove_mute_quietly() {
    remove_mute_impl(false);
}

// Does nothing unless apply_mute has muted, so it can be called repeatedly and from several paths.
void AudioRecordingManager::remove_mute_impl(bool log) {
    std::lock_guard guard(mute_lock_);
    if (!mute_.did_mute)
        return;
    // An output the user had already muted stays muted; if it was audible before, it is switched
    // back on.
    if (mute_.previous_muted != std::optional<bool>(true))
        set_system_output_muted(false);
    mute_.did_mute = false;
    if (log)
        log_debug(audio_target, "Mute removed (restored prev_muted={})",
                  mute_.previous_muted ? fmt::format("Some({})", *mute_.previous_muted)
                                       : std::string("None"));
}

// ---- the detector -----------------------------------------------------------------------------------

std::expected<audio_toolkit::CaptureVad, std::string>
AudioRecordingManager::build_detector(settings::VadBackend backend) const {
    return audio_toolkit::build_capture_vad(backend, parts_.vad);
}

// The lock is held while the detector is built, so two callers cannot both build one. A lent
// detector counts as loaded, which keeps a stream reopened during a recording from creating a
// second.
std::expected<void, std::string> AudioRecordingManager::preload_vad() {
    std::lock_guard guard(vad_lock_);
    if (!std::holds_alternative<VadEmpty>(vad_))
        return {};
    auto built = build_detector(parts_.app->get_settings().vad_backend);
    if (!built)
        return std::unexpected(built.error());
    vad_ = VadReady{std::move(*built)};
    return {};
}

void AudioRecordingManager::return_vad(audio_toolkit::CaptureVad detector) {
    std::lock_guard guard(vad_lock_);
    vad_ = VadReady{std::move(detector)};
}

// Swaps the slot's detector for the given one and returns what was there. Passing one without a
// vad empties the slot, and the result has no vad when the slot was empty or its detector was
// lent.
audio_toolkit::CaptureVad AudioRecordingManager::exchange_detector(audio_toolkit::CaptureVad detector) {
    std::lock_guard guard(vad_lock_);
    audio_toolkit::CaptureVad held;
    if (auto * ready = std::get_if<VadReady>(&vad_))
        held = std::move(ready->detector);
    if (detector.vad)
        vad_.emplace<VadReady>(std::move(detector));
    else
        vad_.emplace<VadEmpty>();
    return held;
}

// ---- reconfiguration --------------------------------------------------------------------------------

std::expected<void, std::string> AudioRecordingManager::update_mode(MicrophoneMode wanted) {
    const MicrophoneMode current = mode();
    if (current == MicrophoneMode::AlwaysOn && wanted == MicrophoneMode::OnDemand) {
        {
            // A recording in progress keeps its stream. The mode still changes below, and
            // apply_mode_after_recording then deals with the stream when the recording ends.
            std::lock_guard status(status_lock_);
            if (std::holds_alternative<RecordingIdle>(status_)) {
                raise_idle_generation();
                stop_microphone_stream();
            }
        }
    } else if (current == MicrophoneMode::OnDemand && wanted == MicrophoneMode::AlwaysOn) {
        raise_idle_generation();
        // On failure the function returns before mode_ is assigned, so the old mode stays in
        // force.
        if (auto opened = start_microphone_stream(); !opened)
            return std::unexpected(opened.error().display());
    }
    std::lock_guard guard(mode_lock_);
    mode_ = wanted;
    return {};
}

// Holds the status lock throughout, so no recording can start while the stream is being swapped.
std::expected<void, std::string> AudioRecordingManager::set_channel(std::optional<std::uint16_t> channel) {
    std::lock_guard status(status_lock_);
    if (!std::holds_alternative<RecordingIdle>(status_))
        return std::unexpected(std::string("Cannot change the input channel while recording"));
    const bool was_open = is_stream_open();
    if (was_open) {
        raise_idle_generation();
        stop_microphone_stream();
    }
    std::optional<std::uint16_t> old;
    {
        std::lock_guard guard(channel_lock_);
        // The swap has to fall between the stop and the start, because opening a stream reads the
        // selected channel.
        old = std::exchange(selected_channel_, channel);
    }
    if (was_open) {
        if (auto opened = start_microphone_stream(); !opened) {
            // The old channel is put back, but the stream stays closed until something opens it
            // again, such as the next recording.
            std::lock_guard guard(channel_lock_);
            selected_channel_ = old;
            return std::unexpected(opened.error().display());
        }
    }
    return {};
}

std::expected<void, std::string> AudioRecordingManager::reopen_for_device_change() {
    // Done even when no stream is open, so that the next open resolves the device anew.
    device_cache_.invalidate();
    if (!is_stream_open())
        return {};
    raise_idle_generation();
    stop_microphone_stream();
    if (auto opened = start_microphone_stream(); !opened)
        return std::unexpected(opened.error().display());
    return {};
}

std::expected<void, std::string> AudioRecordingManager::set_vad_backend(settings::VadBackend backend) {
    std::lock_guard status(status_lock_);
    if (!std::holds_alternative<RecordingIdle>(status_))
        return std::unexpected(std::string("Cannot change the VAD backend while recording"));
    // Built before anything is touched, so a backend that cannot load leaves the old detector and
    // the stream as they were.
    auto built = build_detector(backend);
    if (!built)
        return std::unexpected(built.error());
    const bool was_open = is_stream_open();
    raise_idle_generation();
    if (was_open)
        stop_microphone_stream();
    VadSlot old;
    {
        std::lock_guard guard(vad_lock_);
        // Replaced while the stream is closed, since the recorder is opened with the detector's
        // frame size and the new one may differ.
        old = std::exchange(vad_, VadSlot{VadReady{std::move(*built)}});
    }
    if (was_open) {
        if (auto opened = start_microphone_stream(); !opened) {
            {
                std::lock_guard guard(vad_lock_);
                vad_ = std::move(old);
            }
            // Goes back to the old detector and tries the stream once more. The caller gets the
            // first error even if this succeeds, because the requested backend is not in use.
            if (auto restored = start_microphone_stream(); !restored)
                log_at(level::err, audio_target,
                       "Failed to restore microphone stream after VAD backend change failed: {}",
                       restored.error().display());
            return std::unexpected(fmt::format("Failed to reopen microphone with {} VAD: {}",
                                               vad_backend_label(backend), opened.error().display()));
        }
    }
    log_info(audio_target, "VAD backend changed to {}", vad_backend_label(backend));
    return {};
}

// ---- recordings -------------------------------------------------------------------------------------

std::expected<StartedRecording, StartError>
AudioRecordingManager::try_start_recording(const std::string & binding_id, VadGating gating) {
    std::lock_guard status(status_lock_);
    if (!std::holds_alternative<RecordingIdle>(status_))
        return std::unexpected(StartError{"Already recording", std::nullopt});
    raise_idle_generation();
    // Makes at most two attempts. A stream can look open and still refuse to start, in which case
    // it is marked failed and the next pass reopens it.
    for (int attempt = 1;; ++attempt) {
        if (auto opened = start_microphone_stream(); !opened) {
            log_at(level::err, audio_target, "Failed to open microphone stream: {}",
                   opened.error().display());
            return std::unexpected(StartError{opened.error().display(), opened.error()});
        }
        {
            std::lock_guard guard(vad_lock_);
            // No recording is active here, so a detector still marked lent did not come back from
            // an earlier one; emptying the slot lets preload_vad build a replacement.
            if (std::holds_alternative<VadLent>(vad_)) {
                log_warn(audio_target, "The last recording did not return its VAD detector; reloading it");
                vad_ = VadEmpty{};
            }
        }
        if (auto loaded = preload_vad(); !loaded)
            return std::unexpected(StartError{loaded.error(), std::nullopt});
        audio_toolkit::CaptureVad detector;
        {
            std::lock_guard guard(vad_lock_);
            auto * ready = std::get_if<VadReady>(&vad_);
            if (!ready || !ready->detector.vad)
                return std::unexpected(StartError{"VAD is not available", std::nullopt});
            detector = std::move(ready->detector);
            // Leaves the frame size behind, which is what slot_frame_size reports while the
            // detector is away.
            vad_ = VadLent{detector.vad->frame_size()};
        }
        // With gating off the detector still travels with the sink, so it is returned the same
        // way, but it is not tuned or reset. Otherwise Short picks the short hangover and other
        // values the long one.
        if (gating != VadGating::Off) {
            detector.vad->set_hangover(gating == VadGating::Short ? detector.short_hangover_frames
                                                                  : detector.long_hangover_frames);
            detector.vad->reset();
        }
        std::promise<void> ready_signal;
        // The future has to be taken before the promise is moved into the sink. It goes to the
        // caller along with the recording's id.
        auto ready = ready_signal.get_future();
        auto sink = std::make_shared<RecordingSink>(
            audio_toolkit::CaptureSink(std::move(detector), gating != VadGating::Off, level_callback_,
                                       parts_.live_audio, std::move(ready_signal)));

        std::unique_lock engine_guard(recorder_lock_);
        if (!recorder_) {
            engine_guard.unlock();
            return_vad(std::move(*sink).finish().vad);
            return std::unexpected(StartError{"Recorder not available", std::nullopt});
        }
        // The engine gets a wrapper while this function keeps a share of the real sink, which is
        // how the detector is recovered if the start is refused.
        auto started = recorder_->start(std::make_unique<EngineSink>(sink));
        if (started) {
            // Stop and cancel raise the same counter. A recording with id 4 is therefore overtaken
            // as soon as the counter reads 5.
            const std::uint64_t id = recording_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
            {
                std::lock_guard guard(engine_recording_lock_);
                engine_recording_ = true;
            }
            status_ = RecordingActive{binding_id};
            recording_active_.store(true, std::memory_order_release);
            log_debug(audio_target, "Recording requested for binding {}", binding_id);
            return StartedRecording{id, std::move(ready)};
        }
        // Released by hand because the retry path locks recorder_lock_ again below, which would
        // deadlock on a mutex this thread already holds.
        engine_guard.unlock();
        return_vad(std::move(*sink).finish().vad);
        const auto error = started.error();
        // An engine that is already recording is not broken, so reopening it would be pointless
        // and would discard that recording.
        if (attempt >= 2 || error.kind == recorder::RecorderErrorKind::AlreadyRecording)
            return std::unexpected(StartError{"Failed to start recorder", error});
        log_warn(audio_target, "Microphone failed before this recording ({}); reopening", error.display());
        std::lock_guard guard(recorder_lock_);
        if (recorder_)
            recorder_->mark_failed();
    }
}

void AudioRecordingManager::microphone_failed(std::uint64_t stream_generation,
                                              const recorder::RecorderError & error) {
    std::optional<std::string> binding;
    {
        // A recording is marked active only after its stream is open, so under this lock a report from an
        // older stream shows a newer generation.
        std::lock_guard status(status_lock_);
        if (stream_generation_->load() != stream_generation)
            return;
        if (const auto * active = std::get_if<RecordingActive>(&status_))
            binding = active->binding_id;
    }
    // The callback below runs after the status lock is released, so a handler may call
    // stop_recording, which takes that lock.
    if (!binding)
        return;
    log_warn(audio_target, "Microphone lost while recording for binding {}; ending the recording: {}", *binding,
             error.display());
    if (parts_.microphone_lost)
        parts_.microphone_lost(*binding, error);
}

// Stops the engine, puts the detector back and returns the samples, or none on failure. Both
// callers hold recorder_lock_, which keeps the engine in place meanwhile.
std::vector<float> AudioRecordingManager::finish_recording(recorder::CaptureEngine & engine) {
    auto stopped = engine.stop();
    if (!stopped) {
        log_at(level::err, audio_target, "Failed to stop recording: {}", stopped.error().display());
        last_recording_silent_.store(false, std::memory_order_release);
        // NotRecording says nothing bad about the stream, so it stays usable. After other errors
        // the engine is marked failed, and the next open replaces it.
        if (stopped.error().kind != recorder::RecorderErrorKind::NotRecording)
            engine.mark_failed();
        std::lock_guard guard(vad_lock_);
        // The sink did not come back, and the detector was inside it, so the slot is emptied for a
        // fresh one.
        vad_ = VadEmpty{};
        return {};
    }
    // A recording that ended early still carries a sink, so the audio captured up to that point is
    // returned further down.
    if (const auto * failed = std::get_if<recorder::RecordingFailed>(&stopped->end)) {
        engine.mark_failed();
        log_warn(audio_target, "Recording cut short by a microphone failure; keeping the audio before it: {}",
                 failed->error.display());
    } else if (const auto * panicked = std::get_if<recorder::SinkPanicked>(&stopped->end)) {
        log_at(level::err, audio_target, "Recording cut short; audio processing panicked: {}",
               panicked->text);
    }
    if (stopped->dropped_frames > 0)
        log_warn(audio_target, "Recording completed after dropping {} microphone frames",
                 stopped->dropped_frames);
    auto * sink = recording_sink(stopped->sink);
    if (!sink) {
        last_recording_silent_.store(false, std::memory_order_release);
        std::lock_guard guard(vad_lock_);
        vad_ = VadEmpty{};
        return {};
    }
    auto finished = std::move(*sink).finish();
    last_recording_silent_.store(finished.digital_silence, std::memory_order_release);
    return_vad(std::move(finished.vad));
    return std::move(finished.recording);
}

// Returns none when this binding has no active recording or when the stop was cancelled. An empty
// vector means instead that the recording ended without usable samples.
std::optional<std::vector<float>>
AudioRecordingManager::stop_recording(const std::string & binding_id,
                                      std::uint64_t cancel_generation_at_request) {
    recording_counter_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard status(status_lock_);
        const auto * active = std::get_if<RecordingActive>(&status_);
        if (!active || active->binding_id != binding_id)
            return std::nullopt;
        // The status lock is dropped during the wait and the engine stop. Until the state is idle
        // again, new starts are refused and a second stop finds nothing active.
        status_ = RecordingStopping{};
    }
    const auto settings = parts_.app->get_settings();
    if (settings.extra_recording_buffer_ms > 0) {
        log_debug(audio_target, "Extra recording buffer: sleeping {}ms before stopping",
                  settings.extra_recording_buffer_ms);
        const auto until = RecordingClock::now() + std::chrono::milliseconds(settings.extra_recording_buffer_ms);
        while (RecordingClock::now() < until) {
            if (cancel_generation() != cancel_generation_at_request) {
                log_debug(audio_target, "Recording stop cancelled during extra buffer");
                break;
            }
            const auto left = until - RecordingClock::now();
            // Sleeps in short slices so that a cancel is noticed quickly. A 60 ms buffer takes
            // roughly 25, 25 and 10 ms, with the generation checked before each slice.
            std::this_thread::sleep_for(std::min<RecordingClock::duration>(left, std::chrono::milliseconds(25)));
        }
    }
    std::vector<float> samples;
    {
        std::lock_guard guard(recorder_lock_);
        if (!recorder_) {
            log_at(level::err, audio_target, "Recorder not available");
            last_recording_silent_.store(false, std::memory_order_release);
        } else {
            samples = finish_recording(*recorder_);
        }
    }
    {
        std::lock_guard guard(engine_recording_lock_);
        engine_recording_ = false;
    }
    {
        std::lock_guard status(status_lock_);
        // Set after the engine has stopped, so a new recording cannot meet one that is still
        // finishing.
        status_ = RecordingIdle{};
        recording_active_.store(false, std::memory_order_release);
    }
    apply_mode_after_recording();
    // Checked again because a cancel during the stop leaves the clean-up to this thread and shows
    // itself through the generation alone.
    if (cancel_generation() != cancel_generation_at_request) {
        log_debug(audio_target, "Recording stop cancelled; discarding captured samples");
        return std::nullopt;
    }
    return samples;
}

// Returns whether a recording was active or still stopping when the call began.
bool AudioRecordingManager::cancel_recording() {
    const bool was_active = recording_active_.load(std::memory_order_acquire);
    recording_counter_.fetch_add(1, std::memory_order_acq_rel);
    // Raised before the status is examined, so a stop already in progress sees the cancel
    // whichever branch is taken below.
    cancel_generation_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard status(status_lock_);
        if (std::holds_alternative<RecordingIdle>(status_))
            return was_active;
        // The stopping thread owns the engine and the clean-up from here; it will discard its
        // samples.
        if (std::holds_alternative<RecordingStopping>(status_)) {
            log_debug(audio_target, "Cancellation requested while recording is stopping");
            return was_active;
        }
        status_ = RecordingIdle{};
        recording_active_.store(false, std::memory_order_release);
    }
    {
        std::lock_guard guard(recorder_lock_);
        // The samples are thrown away, but the call is needed to stop the engine and get the
        // detector back.
        if (recorder_)
            (void)finish_recording(*recorder_);
    }
    {
        std::lock_guard guard(engine_recording_lock_);
        engine_recording_ = false;
    }
    // A cancelled dictation never leaves the output muted.
    remove_mute();
    apply_mode_after_recording();
    return was_active;
}

// Always-on mode leaves the stream running. In on-demand mode it is closed now or, with lazy
// closing, after the idle delay, so that a recording started soon afterwards finds it open.
void AudioRecordingManager::apply_mode_after_recording() {
    if (mode() != MicrophoneMode::OnDemand)
        return;
    if (parts_.app->get_settings().lazy_stream_close)
        schedule_idle_close();
    else
        stop_microphone_stream();
}

} // namespace sonvera::audio
