/*
 * Begins a dictation: checks that a model can transcribe it, sets up the display and live feed,
 * then opens the microphone. What must wait for real samples, namely the ready mark, the start
 * sound and the mute, is left to a background wait. That wait compares the readiness generation
 * and the recording number with those of its own start, so a stop, a cancel or a newer recording
 * silences it.
 */
#include "actions/dictation/action_map.h"
#include "actions/log.h"
#include "managers/audio/feedback_sound.h"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <thread>

namespace sonvera::actions {
namespace {

using StartClock = std::chrono::steady_clock;

struct RecordingPlan {
    bool live = false;
    audio::VadGating gating = audio::VadGating::Off;
    std::string overlay_state;
};

RecordingPlan plan_recording(const settings::AppSettings & settings, std::optional<bool> streaming) {
    // A model the manager does not know counts as one that does not stream. A streaming model with
    // voice detection on gives a live feed, Long gating and the "streaming" overlay; otherwise the
    // chunking setting alone decides whether there is a live feed.
    if (streaming.value_or(false))
        return {true, settings.vad_enabled ? audio::VadGating::Long : audio::VadGating::Off, "streaming"};
    return {settings.long_form_chunking,
            settings.vad_enabled ? audio::VadGating::Short : audio::VadGating::Off, "recording"};
}

std::string elapsed(StartClock::time_point since) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::microseconds>(StartClock::now() - since));
}

// The readiness thread: the first samples bring the overlay's ready mark, the start sound and the mute,
// each only while no stop or cancel came since the start.
// Holds the host weakly: the wait may outlive the application's set-up.
void await_microphone_ready(std::weak_ptr<DictationHost> weak, std::future<void> ready,
                            std::uint64_t recording_id, std::uint64_t generation) {
    try {
        // Blocks until the first samples arrive. If the recording ends before that, the abandoned
        // promise makes get throw a future_error, which is a normal end of the wait.
        ready.get();
    } catch (const std::future_error &) {
        actions_log().debug("Microphone readiness wait ended without receiving samples");
        return;
    }
    // Locked only after the wait, so that a microphone that never delivers does not keep the host
    // alive.
    const auto host = weak.lock();
    if (!host)
        return;
    const auto audio = host->audio();
    // Both parts are needed: the generation reveals a stop or cancel, and the counter reveals that
    // another recording has taken this one's place.
    const auto still_current = [&] {
        return readiness_generation.load(std::memory_order_acquire) == generation &&
               audio->recording_counter() == recording_id;
    };
    if (!still_current()) {
        actions_log().debug("Microphone became ready for an inactive recording");
        return;
    }
    actions_log().debug("Microphone is receiving samples; recording is ready");
    const settings::AppSettings settings = host->settings();
    if (settings.overlay_style != settings::OverlayStyle::none)
        host->emit_recording_ready();
    // Asked again before the sound and before the mute, because a stop can arrive while the
    // previous step runs. A mute applied after that stop could be left in place.
    if (still_current() && settings.audio_feedback) {
        if (auto path = audio::resolve_feedback_sound_path(*audio->app(), settings.sound_theme,
                                                           audio::FeedbackSound::Start))
            audio::start_feedback_sound(*audio->app(), *path);
    }
    if (still_current() && settings.mute_while_recording)
        audio->apply_mute();
}

} // namespace

user_notice::UserNotice no_model_notice(const std::string & selected_model, const std::string & reason) {
    // With nothing selected, the reason is left out, since downloading a first model is the
    // remedy.
    if (selected_model.empty())
        return {user_notice::UserNotice::Level::error, "Sonvera has no speech model yet",
                "Nothing was recorded. Open Sonvera and download a model on the Models page, then press the "
                "shortcut again."};
    return {user_notice::UserNotice::Level::error, "Sonvera cannot use its speech model",
            fmt::format("Nothing was recorded ({}). Download the model again or choose another one on the "
                        "Models page.",
                        reason)};
}

void TranscribeAction::start(DictationHost & host, const std::string & binding_id,
                             const std::string &) const {
    const auto started = StartClock::now();
    actions_log().debug("TranscribeAction::start called for binding: {}", binding_id);
    const auto audio = host.audio();

    auto step = StartClock::now();
    // Loading and the detector pre-load are started before the checks, so that they proceed while
    // the rest of the start runs.
    host.load_selected_model_in_background();
    host.run_in_background([audio] {
        if (auto loaded = audio->preload_vad(); !loaded)
            actions_log().debug("VAD pre-load failed: {}", loaded.error());
    });
    const std::string model_kickoff = elapsed(step);

    // A model that is not loaded yet does not stop the recording as long as its path resolves,
    // since the load is already under way. Only an unresolved path refuses the press, before the
    // tray or overlay has changed.
    if (!host.model_loaded()) {
        if (auto path = host.model_path(host.settings().selected_model); !path) {
            actions_log().warn("Not starting recording: no model can transcribe it ({})", path.error());
            host.tell_user(no_model_notice(host.settings().selected_model, path.error()));
            return;
        }
    }
    // A refused press returns above and so does not count as a newer dictation.
    dictation_generation.fetch_add(1, std::memory_order_acq_rel);

    step = StartClock::now();
    host.set_tray_state(systray::TrayIconState::Recording);
    const std::string tray = elapsed(step);

    step = StartClock::now();
    const settings::AppSettings settings = host.settings();
    const RecordingPlan plan =
        plan_recording(settings, host.model_supports_streaming(settings.selected_model));
    // Opened before the microphone, so the failure branch below has to close it again.
    if (plan.live)
        host.start_live_transcription();
    const std::string stream_plan = elapsed(step);

    step = StartClock::now();
    // The minimal style shows the same state for streaming and batch models, the live style
    // follows the plan, and with no overlay nothing is shown.
    if (settings.overlay_style == settings::OverlayStyle::minimal)
        host.show_overlay("recording");
    else if (settings.overlay_style == settings::OverlayStyle::live)
        host.show_overlay(plan.overlay_state);
    actions_log().debug(
        "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
        model_kickoff, tray, stream_plan, elapsed(step));
    actions_log().debug("Microphone mode - always_on: {}", settings.always_on_microphone);

    step = StartClock::now();
    // Read before the microphone is opened. Read afterwards, a stop or cancel arriving during the
    // opening would already be included, and the wait would take itself for current.
    const std::uint64_t generation = readiness_generation.load(std::memory_order_acquire);
    auto recording = audio->try_start_recording(binding_id, plan.gating);
    if (!recording) {
        const audio::StartError & error = recording.error();
        actions_log().debug("Failed to start recording: {}", error.message);
        // Undoes the feed, overlay and tray changes made above, then tells the windows why.
        host.close_live_feed();
        host.hide_overlay();
        host.set_tray_state(systray::TrayIconState::Idle);
        (void)host.emit("recording-error",
                        json::Value::object(
                            {{"error_type", json::Value::string(std::string(recording_error_type(error)))},
                             {"detail", json::Value::string(error.message)}}));
    } else {
        actions_log().debug("Recording request accepted in {}; waiting for first microphone samples",
                            elapsed(step));
        // std::function needs a copyable callable and a future can only be moved, so the future
        // travels inside a shared_ptr.
        auto ready = std::make_shared<std::future<void>>(std::move(recording->ready));
        host.run_in_background([weak = host.weak_from_this(), ready, id = recording->id, generation] {
            await_microphone_ready(weak, std::move(*ready), id, generation);
        });
        // The cancel binding is wanted only once a recording exists, so a failed start leaves it
        // alone.
        host.set_secure_input_cancel_active(true);
        cancel_shortcut_wanted.store(true, std::memory_order_release);
        host.schedule_reconcile_cancel_shortcut();
    }
    actions_log().debug("TranscribeAction::start completed in {}", elapsed(started));
}

} // namespace sonvera::actions
