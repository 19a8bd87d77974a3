#include "app/core.h"

#include "commands/history_table/history_handlers.h"
#include "data_location/data_location.h"
#include "managers/audio/desktop_audio_app.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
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
    auto history = history::HistoryManager::create({location.app_data_dir, emit_to_all_windows(app)});
    if (!history)
        return std::unexpected("Failed to initialize history manager: " + history.error());
    app->manage(std::make_shared<history::HistoryManager>(std::move(*history)));
    app->manage(
        std::make_shared<commands::TranscriptionJobsService>(commands::unavailable_transcription_jobs()));
    audio::AudioManagerParts audio_parts;
    audio_parts.app = audio::desktop_audio_app(app, location.resource_dir, location.app_data_dir);
    audio_parts.vad = murmex_cpp::silero_environment(location.resource_dir);
    auto audio = audio::AudioRecordingManager::create(std::move(audio_parts));
    if (!audio)
        return std::unexpected("Failed to initialize audio recording manager: " + audio.error().display());
    app->manage(std::move(*audio));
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
