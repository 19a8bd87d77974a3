#include "app/core.h"

#include "app/audio_vad_switch.h"
#include "commands/history_table/history_handlers.h"
#include "commands/jobs_table/job_handlers.h"
#include "commands/models_table/model_services.h"
#include "data_location/data_location.h"
#include "managers/audio/desktop_audio_app.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "settings/locale.h"
#include "settings/store.h"
#include "speech_binding/silero_vad.h"

namespace sonvera::app {

namespace {

// Every window receives history events; a weak handle, since the manager lives in the app's own state.
history::EventEmitter emit_to_all_windows(const std::shared_ptr<desktop::App> & app) {
    return history::EventEmitter{
        [weak = std::weak_ptr<desktop::App>(app)](
            std::string_view event, const std::string & payload) -> std::expected<void, std::string> {
            auto alive = weak.lock();
            if (!alive)
                return std::unexpected(std::string("the application has ended"));
            alive->emit(event, payload);
            return {};
        }};
}

} // namespace

std::expected<void, std::string> initialize_core(const std::shared_ptr<desktop::App> & app,
                                                 const DataLocation & location) {
    if (auto models = commands::manage_model_services(app, location.app_data_dir); !models)
        return std::unexpected(models.error());
    auto history = history::HistoryManager::create({location.app_data_dir, emit_to_all_windows(app)});
    if (!history)
        return std::unexpected("Failed to initialize history manager: " + history.error());
    auto shared_history = app->manage(std::make_shared<history::HistoryManager>(std::move(*history)));

    transcription_jobs::JobParts parts;
    parts.history = shared_history;
    // The transcription manager joins the managed state once the application makes one.
    parts.transcription = [weak = std::weak_ptr<desktop::App>(app)] {
        auto alive = weak.lock();
        return alive ? alive->state<transcription::TranscriptionManager>() : nullptr;
    };
    parts.emit = [weak = std::weak_ptr<desktop::App>(app)](
                     std::string_view event,
                     const std::string & payload) -> std::expected<void, std::string> {
        auto alive = weak.lock();
        if (!alive)
            return std::unexpected(std::string("the application has ended"));
        alive->emit(event, payload);
        return {};
    };
    parts.vad_factory =
        [vad = murmex_cpp::silero_environment(location.resource_dir)](settings::VadBackend backend) {
            return audio_toolkit::build_vad_backend(backend, vad);
        };
    auto jobs = app->manage(std::make_shared<transcription_jobs::TranscriptionJobs>(std::move(parts)));
    jobs->start();
    app->manage(
        std::make_shared<commands::TranscriptionJobsService>(commands::transcription_jobs_service(jobs)));
    audio::AudioManagerParts audio_parts;
    audio_parts.app = audio::desktop_audio_app(app, location.resource_dir, location.app_data_dir);
    audio_parts.vad = murmex_cpp::silero_environment(location.resource_dir);
    auto audio = audio::AudioRecordingManager::create(std::move(audio_parts));
    if (!audio)
        return std::unexpected("Failed to initialize audio recording manager: " + audio.error().display());
    auto manager = app->manage(std::move(*audio));
    app->manage(audio_vad_switch(std::move(manager)));
    return {};
}

void manage_settings(desktop::App & app, const DataLocation & location) {
    auto secrets = app.manage(std::shared_ptr<settings::SecretStore>(
        settings::make_libsecret_store(std::string(settings::secret_service_name))));
    auto env = std::make_shared<settings::SettingsEnvironment>();
    env->store_path =
        settings::settings_store_path(location.app_data_dir, data_location::portable_data_dir());
    env->secrets = secrets.get();
    env->system_languages = settings::system_languages();
    // No language predicate: every code counts as supported until the model catalog answers it.
    app.manage(std::move(env));
}

} // namespace sonvera::app
