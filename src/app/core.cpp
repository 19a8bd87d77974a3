#include "app/core.h"

#include "actions/dictation/action_map.h"
#include "actions/dictation/after_stop_task.h"
#include "actions/dictation/loss_notices.h"
#include "app/audio_vad_switch.h"
#include "app/dictation_host.h"
#include "app/log.h"
#include "app/main_window.h"
#include "app/start_up_notices.h"
#include "app/tray_wiring.h"
#include "catalog/catalog.h"
#include "commands/jobs_table/job_handlers.h"
#include "commands/models_table/model_services.h"
#include "data_location/data_location.h"
#include "events/typed_events.h"
#include "managers/audio/desktop_audio_app.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "overlay/overlay.h"
#include "settings/key_value_store.h"
#include "settings/keyring_cache.h"
#include "settings/locale.h"
#include "settings/store.h"
#include "speech_binding/silero_vad.h"
#include "tray/tray_sources.h"

#include <exception>
#include <span>
#include <thread>

namespace sonvera::app {

namespace {

using Failure = std::unexpected<std::string>;

// Events to every window through a weak handle, since the managers live in the app's own state.
std::function<std::expected<void, std::string>(std::string_view, const std::string &)>
weak_emitter(const std::shared_ptr<desktop::App> & app) {
    return [weak = std::weak_ptr<desktop::App>(app)](
               std::string_view event, const std::string & payload) -> std::expected<void, std::string> {
        auto alive = weak.lock();
        if (!alive)
            return std::unexpected(std::string("the application has ended"));
        return events::emit_event(*alive, event, payload);
    };
}

std::shared_ptr<transcription_jobs::TranscriptionJobs>
make_job_queue(const std::shared_ptr<desktop::App> & app, std::shared_ptr<history::HistoryManager> history,
               const DataLocation & location) {
    transcription_jobs::JobParts parts;
    parts.history = std::move(history);
    parts.transcription = [weak = std::weak_ptr<desktop::App>(app)] {
        auto alive = weak.lock();
        return alive ? alive->state<transcription::TranscriptionManager>() : nullptr;
    };
    parts.emit = weak_emitter(app);
    // Jobs yield while the tray shows a recording or a transcription of a dictation.
    parts.dictation_in_progress = [weak = std::weak_ptr<desktop::App>(app)]() -> std::optional<bool> {
        auto alive = weak.lock();
        auto state = alive ? systray::tray_icon_state(*alive) : std::nullopt;
        if (!state)
            return std::nullopt;
        return *state != systray::TrayIconState::Idle;
    };
    parts.refresh_tray = [weak = std::weak_ptr<desktop::App>(app)] {
        if (auto alive = weak.lock())
            systray::sync_tray(*alive);
    };
    // The dictation's own post-processing step, so a re-transcribed entry gets its rewrite again.
    parts.post_process = [weak = std::weak_ptr<desktop::App>(app)](const std::string & text, bool requested) {
        auto alive = weak.lock();
        auto host = alive ? dictation_host(*alive) : nullptr;
        if (!host)
            return transcription_jobs::PostProcessed{};
        auto step = actions::run_post_process_step(*host, text, requested);
        return transcription_jobs::PostProcessed{std::move(step.post_processed_text),
                                                 std::move(step.post_process_prompt)};
    };
    parts.pending_jobs_file = location.app_data_dir / "transcription_jobs.json";
    parts.vad_factory =
        [vad = murmex_cpp::silero_environment(location.resource_dir)](settings::VadBackend backend) {
            return audio_toolkit::build_vad_backend(backend, vad);
        };
    return std::make_shared<transcription_jobs::TranscriptionJobs>(std::move(parts));
}

} // namespace

ExternalControl external_control(const std::shared_ptr<desktop::App> & app) {
    std::weak_ptr<desktop::App> weak = app;
    ExternalControl control;
    control.coordinator = [weak] {
        auto alive = weak.lock();
        return alive ? alive->state<transcription_coordinator::TranscriptionCoordinator>() : nullptr;
    };
    control.cancel_current_operation = [weak] {
        if (auto alive = weak.lock())
            if (auto host = dictation_host(*alive))
                actions::cancel_current_operation(*host);
    };
    control.recreate_tray_icon = [weak] {
        if (auto alive = weak.lock())
            systray::recreate_tray_icon(*alive);
    };
    control.quit = [weak] {
        if (auto alive = weak.lock())
            alive->quit(0);
    };
    control.show_main_window = [weak] {
        auto alive = weak.lock();
        if (!alive)
            return;
        // A signal thread or a socket callback: the window work belongs to the main thread.
        alive->post_to_main([weak] {
            if (auto app = weak.lock())
                show_main_window(*app);
        });
    };
    return control;
}

std::expected<void, std::string> initialize_core(const std::shared_ptr<desktop::App> & app,
                                                 const DataLocation & location, CoreOptions options) {
    // 1-2. The model manager and, sharing it, the transcription manager with its engine thread.
    commands::ModelServiceHooks hooks;
    hooks.on_event = [weak = std::weak_ptr<desktop::App>(app)](std::string_view event) {
        // 11. The tray follows every load, unload and selection.
        if (event == transcription::model_state_changed_event)
            if (auto alive = weak.lock())
                systray::sync_tray(*alive);
    };
    hooks.recording_active = [weak = std::weak_ptr<desktop::App>(app)] {
        auto alive = weak.lock();
        auto audio = alive ? alive->state<audio::AudioRecordingManager>() : nullptr;
        return audio && audio->is_recording();
    };
    hooks.vad = murmex_cpp::silero_environment(location.resource_dir);
    auto services = commands::make_model_services(app, location.app_data_dir, std::move(options.engine),
                                                  std::move(hooks));
    if (!services)
        return Failure(services.error());

    // 3. The recording manager. Without a microphone the always-on mode waits for the next recording.
    audio::AudioManagerParts audio_parts;
    audio_parts.app = audio::desktop_audio_app(app, location.resource_dir, location.app_data_dir);
    audio_parts.vad = murmex_cpp::silero_environment(location.resource_dir);
    audio_parts.fall_back_to_on_demand = true;
    // The capture's audio reaches a running live transcription.
    audio_parts.live_audio = [weak = std::weak_ptr<transcription::TranscriptionManager>(
                                  services->transcription)](std::span<const float> samples) {
        if (auto manager = weak.lock())
            manager->forward_live_samples(samples);
    };
    // A microphone lost while recording ends the recording at once and tells the user.
    audio_parts.microphone_lost = [weak = std::weak_ptr<desktop::App>(app)](
                                      const std::string & binding_id, const recorder::RecorderError & error) {
        if (auto alive = weak.lock())
            if (auto host = dictation_host(*alive))
                actions::end_recording_for_lost_microphone(*host, binding_id, error.display());
    };
    auto audio = audio::AudioRecordingManager::create(std::move(audio_parts));
    if (!audio)
        return Failure("Failed to initialize recording manager: " + audio.error().display());

    // 4. The history.
    auto history =
        history::HistoryManager::create({location.app_data_dir, history::EventEmitter{weak_emitter(app)}});
    if (!history)
        return Failure("Failed to initialize history manager: " + history.error());
    auto notices = app->state<StartUpNotices>();
    if (notices && history->damaged_database_kept_as())
        notices->add({"history_database_kept", history->damaged_database_kept_as()->string()});

    // 5. Registered in this order.
    auto recording = app->manage(std::move(*audio));
    app->manage(audio_vad_switch(recording));
    app->manage(services->models);
    auto transcription = app->manage(services->transcription);
    app->manage(
        std::make_shared<commands::TranscriptionControl>(commands::transcription_control(transcription)));
    auto shared_history = app->manage(std::make_shared<history::HistoryManager>(std::move(*history)));

    // 6. The tray state, before anything can ask it for a refresh.
    systray::register_tray(app, tray_sources(app, options.no_tray));

    // 7. The background job queue and its thread.
    auto jobs = make_job_queue(app, shared_history, location);
    try {
        jobs->start();
    } catch (const std::exception & failure) {
        return Failure(std::string("Failed to start the transcription job thread: ") + failure.what());
    }
    jobs = app->manage(jobs);
    app->manage(
        std::make_shared<commands::TranscriptionJobsService>(commands::transcription_jobs_service(jobs)));

    // 8. The user signals.
    auto signals = SignalSource::create();
    if (!signals)
        return Failure("failed to register transcription signal handlers: " + signals.error());
    signal_log().debug("Signal handlers registered (SIGUSR1, SIGUSR2)");
    try {
        std::thread(run_signal_thread, std::move(*signals), external_control(app)).detach();
    } catch (const std::exception & failure) {
        return Failure(std::string("failed to spawn thread: ") + failure.what());
    }

    // 9-10. The menu-bar icon with its first menu, hidden when the setting says so. Without a tray host
    // the icon waits unseen and the main window stays reachable.
    systray::build_tray_icon(app);

    // 12. Launch at login.
    auto env = app->state<settings::SettingsEnvironment>();
    auto stored = env ? settings::get_settings(*env) : std::unexpected(std::string("no settings"));
    autostart::apply_autostart(options.launch_at_login, stored && stored->autostart_enabled);

    // 13. The overlay; its failure is only logged.
    overlay::manage_overlay_sources(app);
    overlay::create_recording_overlay(*app);
    return {};
}

void manage_settings(desktop::App & app, const DataLocation & location) {
    // Set up on the main thread, which the cache keeps from waiting for the keyring's unlock prompt.
    auto secrets = app.manage(std::shared_ptr<settings::SecretStore>(settings::make_keyring_cache(
        settings::make_libsecret_store(std::string(settings::secret_service_name)),
        std::this_thread::get_id())));
    auto env = std::make_shared<settings::SettingsEnvironment>();
    env->store_path =
        settings::settings_store_path(location.app_data_dir, data_location::portable_data_dir());
    env->secrets = secrets.get();
    env->system_languages = settings::system_languages();
    env->is_supported_language_code = catalog::is_supported_language_code;
    auto notices = app.manage(std::make_shared<StartUpNotices>());
    // Opening the store keeps a file it cannot read aside; the user hears where.
    if (auto store = settings::KeyValueStore::open(env->store_path); store && (*store)->kept_unreadable_as())
        notices->add({(*store)->partly_read() ? "settings_file_repaired" : "settings_file_kept",
                      (*store)->kept_unreadable_as()->string()});
    app.manage(std::move(env));
}

} // namespace sonvera::app
