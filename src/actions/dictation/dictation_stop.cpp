#include "actions/dictation/action_map.h"
#include "actions/log.h"
#include "managers/audio/feedback_sound.h"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

namespace sonvera::actions {

// Ends the user-facing part of a dictation; the recording itself is ended by the after-stop task, so that
// it may run on for the extra recording time.
void TranscribeAction::stop(DictationHost & host, const std::string & binding_id, const std::string &) const {
    readiness_generation.fetch_add(1, std::memory_order_acq_rel);
    host.set_secure_input_cancel_active(false);
    cancel_shortcut_wanted.store(false, std::memory_order_release);
    host.schedule_reconcile_cancel_shortcut();

    const auto stop_instant = std::chrono::steady_clock::now();
    actions_log().debug("TranscribeAction::stop called for binding: {}", binding_id);
    const auto audio = host.audio();

    host.set_tray_state(systray::TrayIconState::Transcribing);
    const settings::AppSettings settings = host.settings();
    const bool stream_card = settings.overlay_style == settings::OverlayStyle::live && host.live_active();
    if (!stream_card) {
        if (settings.overlay_style != settings::OverlayStyle::none)
            host.show_overlay("transcribing");
        (void)host.emit("stream-phase-event",
                        json::Value::object({{"phase", json::Value::string("working")},
                                             {"kind", json::Value::string("transcribing")}}));
    }

    // Lifted before the stop sound, so that the sound is heard.
    audio->remove_mute();
    if (settings.audio_feedback) {
        if (auto path = audio::resolve_feedback_sound_path(*audio->app(), settings.sound_theme,
                                                           audio::FeedbackSound::Stop))
            audio::spawn_feedback_playback(audio->app(), *path);
    }

    host.spawn_after_stop_task(
        AfterStopRequest{binding_id, post_process_, stream_card, stop_instant, audio->cancel_generation()});
    actions_log().debug("TranscribeAction::stop completed in {}",
                        std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - stop_instant));
}

} // namespace sonvera::actions
