/*
 * Brings the application back to idle from whatever point a dictation has reached, without asking
 * first whether one is running. Pending waits are made stale before the audio is stopped, then the
 * engine and display are cleared, and the coordinator is told last.
 */
#include "actions/dictation/action_map.h"

#include <spdlog/spdlog.h>

namespace sonvera::actions {
namespace {

spdlog::logger & utils_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char * name = "tarvo_app_lib::utils";
        if (auto existing = spdlog::get(name))
            return existing;
        // Shares the default logger's sinks and level. Registering a name twice throws in spdlog,
        // hence the lookup before it.
        auto made = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                     spdlog::default_logger()->sinks().end());
        made->set_level(spdlog::default_logger()->level());
        spdlog::register_logger(made);
        return made;
    }();
    return *logger;
}

} // namespace

void cancel_current_operation(DictationHost & host) {
    utils_log().info("Initiating operation cancellation...");
    host.set_secure_input_cancel_active(false);
    cancel_shortcut_wanted.store(false, std::memory_order_release);
    host.schedule_reconcile_cancel_shortcut();

    // Advanced before the recording is dropped, so a readiness wait waking during the cancel
    // already finds itself out of date.
    readiness_generation.fetch_add(1, std::memory_order_acq_rel);
    const auto audio = host.audio();
    // Must be read before the cancel clears it, because the coordinator needs to know whether a
    // recording was interrupted.
    const bool was_active = audio->is_recording();
    audio->cancel_recording();
    // A cancelled dictation has no stop to lift its mute, and an always-on microphone never closes.
    audio->remove_mute();

    host.close_live_feed();
    host.abandon_engine_request();
    host.set_tray_state(systray::TrayIconState::Idle);
    host.hide_overlay();
    host.maybe_unload_after_transcription("cancellation");
    host.send_coordinator_cancel(was_active);
    utils_log().info("Operation cancellation completed - returned to idle state");
}

} // namespace sonvera::actions
