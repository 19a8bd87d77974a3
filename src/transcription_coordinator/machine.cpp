/*
 * Decides from presses, releases, cancels and time-outs when a recording starts, locks on or
 * stops. `phase_` goes from idle to recording to processing and back to idle once the pipeline
 * reports its end. Two slots sit beside it: `pending_release_` holds a release back until its
 * deadline, and `remembered_` keeps one press made while the pipeline is busy. Callers should wait
 * until `deadline()` and then call `handle_timeout`. Nothing here takes a lock, so the calls must
 * come from one thread.
 */
#include "transcription_coordinator/machine.h"

#include "transcription_coordinator/log.h"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

namespace sonvera::transcription_coordinator {
namespace {

// Durations between instants never go below zero.
std::chrono::nanoseconds between(Instant earlier, Instant later) {
    return later > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier)
                           : std::chrono::nanoseconds{0};
}

std::string held_text(std::chrono::nanoseconds held) {
    return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(held).count());
}

// A zero threshold means no release counts as a tap, so outside hold_or_toggle each counted
// release ends the recording.
std::chrono::nanoseconds release_threshold(const CoordinatorInput & input) {
    return input.activation == ShortcutActivation::hold_or_toggle ? input.hold_threshold
                                                                  : std::chrono::nanoseconds{0};
}

} // namespace

bool CoordinatorMachine::recording_locked() const {
    const auto * recording = std::get_if<PhaseRecording>(&phase_);
    return recording && recording->locked;
}

// Comparing with the state before the message announces a lock once, whichever path set it. A
// toggle press that starts a recording therefore emits `started` first and `locked` after it.
void CoordinatorMachine::emit_locked_if_new(bool was_locked) {
    if (recording_locked() && !was_locked)
        ports_.emit_recording_state(RecordingPhase::locked);
}

std::optional<Instant> CoordinatorMachine::deadline() const {
    if (pending_release_)
        return pending_release_->deadline;
    return std::nullopt;
}

void CoordinatorMachine::handle(CoordinatorMessage message, Instant now) {
    const bool was_locked = recording_locked();
    if (auto * input = std::get_if<CoordinatorInput>(&message))
        handle_input(std::move(*input), now);
    else if (const auto * cancel = std::get_if<CancelMessage>(&message))
        handle_cancel(cancel->was_active);
    else if (const auto * lost = std::get_if<RecordingLostMessage>(&message))
        handle_recording_lost(lost->binding_id);
    else
        handle_pipeline_finished();
    emit_locked_if_new(was_locked);
}

// A recording goes straight to idle without a stop action. In the processing phase the phase stays
// until the pipeline reports its end, but the remembered press is dropped, so nothing starts then.
void CoordinatorMachine::handle_cancel(bool was_active) {
    pending_release_.reset();
    remembered_.reset();
    const bool recording = std::holds_alternative<PhaseRecording>(phase_);
    const bool processing = std::holds_alternative<PhaseProcessing>(phase_);
    if (recording)
        phase_ = PhaseIdle{};
    if (was_active || processing)
        ports_.emit_recording_state(RecordingPhase::cancelled);
}

void CoordinatorMachine::handle_recording_lost(const std::string & binding_id) {
    const auto * recording = std::get_if<PhaseRecording>(&phase_);
    if (!recording || recording->binding_id != binding_id)
        return;
    coordinator_log().debug("Microphone lost while recording for '{}'; stopping", binding_id);
    // The recording ends now, so its held-back release must not be judged later.
    pending_release_.reset();
    phase_ = PhaseProcessing{};
    dispatch_stop(binding_id, "");
}

void CoordinatorMachine::handle_pipeline_finished() {
    phase_ = PhaseIdle{};
    if (!remembered_)
        return;
    RememberedPress press = std::move(*remembered_);
    remembered_.reset();
    coordinator_log().debug("Pipeline drained; starting remembered press for '{}'", press.binding_id);
    // The original press time is kept, so a release after this point is measured from the real
    // press, not from the moment the pipeline drained. A release already held back stays pending
    // and will apply to this recording.
    phase_ = PhaseRecording{press.binding_id, press.pressed_at, press.locked};
    dispatch_start(press.binding_id, press.hotkey);
}

void CoordinatorMachine::handle_input(CoordinatorInput input, Instant now) {
    const std::string & binding = input.binding_id;
    // Direct input skips the hold-back. Once a recording or remembered press is locked, the next
    // press acts at once and releases no longer matter.
    const bool direct = input.activation == ShortcutActivation::toggle || recording_locked() ||
                        (remembered_ && remembered_->locked);
    if (!direct) {
        if (input.is_pressed && pending_release_ && pending_release_->binding_id == binding) {
            pending_release_.reset(); // a key bounce: neither the release nor this press counts
            return;
        }
        // The binding whose release counts: the one recording or, while the pipeline is busy, the
        // remembered one.
        const std::string * target = nullptr;
        if (const auto * recording = std::get_if<PhaseRecording>(&phase_))
            target = &recording->binding_id;
        else if (std::holds_alternative<PhaseProcessing>(phase_) && remembered_)
            target = &remembered_->binding_id;
        if (!input.is_pressed && !pending_release_ && target && *target == binding) {
            // The time of the release is stored beside the deadline, so the hold-back does not
            // lengthen the hold: a press at 0 ms released at 200 ms counts as 200 ms, however late
            // the time-out comes.
            pending_release_ =
                PendingRelease{binding, input.hotkey, now + release_hold_back, now, release_threshold(input)};
            return;
        }
    }

    if (input.is_pressed && !input.external) {
        // The window runs from the last accepted press and is shared by all bindings; a rejected
        // press does not extend it. A time earlier than that press is rejected too. External input
        // neither checks nor moves it.
        if (last_press_ && (now < *last_press_ || now - *last_press_ < press_debounce)) {
            coordinator_log().debug("Debounced press for '{}'", binding);
            return;
        }
        last_press_ = now;
    }

    if (std::holds_alternative<PhaseProcessing>(phase_)) {
        if (!remembered_) {
            if (input.is_pressed) {
                coordinator_log().debug("Remembering press for '{}': pipeline busy", binding);
                // A toggle press is remembered as locked, since its release will not end anything.
                // Other presses wait for their release to show whether they were a tap or a hold.
                remembered_ = RememberedPress{binding, input.hotkey, now,
                                              input.activation == ShortcutActivation::toggle};
            } else {
                coordinator_log().debug("Ignoring input for '{}': pipeline busy", binding);
            }
        } else if (remembered_->binding_id != binding) {
            coordinator_log().debug("Ignoring input for '{}': '{}' is already pending", binding,
                                    remembered_->binding_id);
        } else if (input.is_pressed &&
                   (remembered_->locked || input.activation == ShortcutActivation::toggle)) {
            // A second toggle takes back the first, so nothing starts when the pipeline drains.
            coordinator_log().debug("Forgetting remembered press for '{}'", binding);
            remembered_.reset();
        } else {
            coordinator_log().debug("Ignoring input for '{}': pipeline busy", binding);
        }
        return;
    }

    if (!input.is_pressed) {
        // Only a second release of a recording whose first release is still held back gets here.
        const auto * recording = std::get_if<PhaseRecording>(&phase_);
        if (!direct && recording && recording->binding_id == binding)
            on_release(binding, input.hotkey, now, release_threshold(input));
        return;
    }

    if (std::holds_alternative<PhaseIdle>(phase_)) {
        phase_ = PhaseRecording{binding, now, input.activation == ShortcutActivation::toggle};
        dispatch_start(binding, input.hotkey);
        return;
    }

    // Idle and processing have returned above, so std::get finds a recording here.
    const auto & recording = std::get<PhaseRecording>(phase_);
    if (recording.binding_id != binding) {
        coordinator_log().debug("Ignoring press for '{}': another binding is recording", binding);
        return;
    }
    if (recording.locked || (remembered_ && remembered_->locked) ||
        input.activation == ShortcutActivation::toggle) {
        // This assignment destroys the object `recording` refers to; the dispatch therefore uses
        // `binding`, which belongs to the input.
        phase_ = PhaseProcessing{};
        dispatch_stop(binding, input.hotkey);
        return;
    }
    coordinator_log().debug("Ignoring press for '{}': key is held", binding);
}

void CoordinatorMachine::handle_timeout() {
    const bool was_locked = recording_locked();
    if (!pending_release_)
        return;
    PendingRelease release = std::move(*pending_release_);
    // Emptied before the release is judged, so `deadline()` does not report the same one again. If
    // the phase has moved on and the binding no longer matches, the release has no effect.
    pending_release_.reset();
    if (const auto * recording = std::get_if<PhaseRecording>(&phase_)) {
        if (recording->binding_id == release.binding_id)
            on_release(release.binding_id, release.hotkey, release.released_at, release.hold_threshold);
    } else if (std::holds_alternative<PhaseProcessing>(phase_) && remembered_ &&
               remembered_->binding_id == release.binding_id) {
        const auto held = between(remembered_->pressed_at, release.released_at);
        // With a 300 ms threshold, a press released after 400 ms was a hold that ended while busy,
        // so nothing is left to record. One released after 120 ms was a tap and will start locked.
        // A zero threshold makes each release forget the press.
        if (held >= release.hold_threshold) {
            coordinator_log().debug(
                "Forgetting remembered press for '{}': released after a {} hold while busy",
                release.binding_id, held_text(held));
            remembered_.reset();
        } else {
            coordinator_log().debug(
                "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                held_text(held), release.binding_id);
            remembered_->locked = true;
        }
    }
    emit_locked_if_new(was_locked);
}

// Requires the recording phase; std::get throws in any other. With a 300 ms threshold, 299 ms
// locks the recording and exactly 300 ms stops it. The strings must not live inside `phase_`,
// which is replaced before they are used for the stop.
void CoordinatorMachine::on_release(const std::string & binding_id, const std::string & hotkey,
                                    Instant released_at, std::chrono::nanoseconds threshold) {
    auto & recording = std::get<PhaseRecording>(phase_);
    const auto held = between(recording.started_at, released_at);
    if (held < threshold) {
        coordinator_log().debug("Tap ({}) for '{}': recording locked on until the next press",
                                held_text(held), binding_id);
        recording.locked = true;
        return;
    }
    phase_ = PhaseProcessing{};
    dispatch_stop(binding_id, hotkey);
}

// Callers set the recording phase first and this undoes it when the start fails. That an action
// ran is not enough: the ports must also report a recording under way before `started` is emitted.
void CoordinatorMachine::dispatch_start(const std::string & binding_id, const std::string & hotkey) {
    const bool ran = ports_.run_action(binding_id, hotkey, true);
    if (!ran)
        coordinator_log().warn("No action in ACTION_MAP for '{}'", binding_id);
    else if (ports_.is_recording()) {
        ports_.emit_recording_state(RecordingPhase::started);
        return;
    } else
        coordinator_log().debug("Start for '{}' did not begin recording; staying idle", binding_id);
    // Goes back to idle so that the next press can try again instead of being taken as input to a
    // recording that does not exist.
    if (const auto * recording = std::get_if<PhaseRecording>(&phase_);
        recording && recording->binding_id == binding_id)
        phase_ = PhaseIdle{};
}

// Leaves `phase_` alone: callers have already set processing, which lasts until the pipeline
// reports its end.
void CoordinatorMachine::dispatch_stop(const std::string & binding_id, const std::string & hotkey) {
    if (!ports_.run_action(binding_id, hotkey, false))
        coordinator_log().warn("No action in ACTION_MAP for '{}'", binding_id);
    ports_.emit_recording_state(RecordingPhase::stopped);
}

} // namespace sonvera::transcription_coordinator
