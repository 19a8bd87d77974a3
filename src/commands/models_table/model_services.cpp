#include "commands/models_table/model_services.h"

#include "audio_toolkit/vad/build_vad.h"
#include "data_location/data_location.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/model_registry.h"

#include <exception>

namespace sonvera::commands {
namespace {

// Events to every window through a weak handle: the services live in the app's own state.
void emit_weak(const std::weak_ptr<desktop::App> & weak, std::string_view event,
               const std::string & payload) {
    if (auto app = weak.lock())
        app->emit(event, payload);
}

class DesktopModelApp final : public models::ModelAppHandle {
public:
    DesktopModelApp(std::weak_ptr<desktop::App> app, std::shared_ptr<settings::SettingsEnvironment> env,
                    std::filesystem::path data_dir, std::filesystem::path resource_dir)
        : app_(std::move(app)), env_(std::move(env)), data_dir_(std::move(data_dir)),
          resource_dir_(std::move(resource_dir)) {}

    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
    std::expected<std::filesystem::path, std::string>
    resolve_resource(std::string_view relative) const override {
        if (resource_dir_.empty())
            return std::unexpected(std::string("no resource folder"));
        return resource_dir_ / relative;
    }
    settings::AppSettings get_settings() const override {
        auto loaded = settings::get_settings(*env_);
        return loaded ? std::move(*loaded) : settings::AppSettings{};
    }
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override {
        return settings::update_settings(*env_, change);
    }
    void emit(std::string_view event, const std::string & payload) const override {
        emit_weak(app_, event, payload);
    }
    std::optional<std::string> hf_home_at_start() const override { return data_location::startup_hf_home(); }
    bool portable_mode() const override { return data_location::is_portable(); }

private:
    std::weak_ptr<desktop::App> app_;
    std::shared_ptr<settings::SettingsEnvironment> env_;
    std::filesystem::path data_dir_;
    std::filesystem::path resource_dir_;
};

class DesktopTranscriptionApp final : public transcription::TranscriptionAppHandle {
public:
    explicit DesktopTranscriptionApp(std::shared_ptr<const models::ModelAppHandle> models)
        : models_(std::move(models)) {}
    settings::AppSettings get_settings() const override { return models_->get_settings(); }
    void emit(std::string_view event, const std::string & payload) const override {
        models_->emit(event, payload);
    }
    bool recording_active() const override { return false; }

private:
    std::shared_ptr<const models::ModelAppHandle> models_;
};

std::shared_ptr<transcription::TranscriptionManager>
make_transcription_manager(std::shared_ptr<models::ModelManager> models,
                           std::shared_ptr<const models::ModelAppHandle> app,
                           engine_supervisor::EngineConfig engine) {
    transcription::ManagerParts parts;
    parts.engine = transcription::make_supervisor_engine(std::move(engine));
    parts.models = transcription::make_model_registry(std::move(models));
    parts.app = std::make_shared<DesktopTranscriptionApp>(std::move(app));
    parts.vad_factory = [](settings::VadBackend backend) {
        return audio_toolkit::build_vad_backend(backend, {});
    };
    return std::make_shared<transcription::TranscriptionManager>(std::move(parts));
}

} // namespace

TranscriptionControl transcription_control(std::shared_ptr<transcription::TranscriptionManager> manager) {
    TranscriptionControl control;
    control.file_transcription_active = [manager] { return manager->jobs_active.load(); };
    control.begin_load = [manager] { return manager->begin_load(); };
    control.end_load = [manager] { manager->end_load(); };
    control.load_model = [manager](const std::string & id) { return manager->load_model(id); };
    control.unload_model = [manager]() -> std::expected<void, std::string> {
        manager->unload_model();
        return {};
    };
    control.model_load_status = [manager] { return manager->model_load_status(); };
    return control;
}

std::expected<void, std::string> manage_model_services(const std::shared_ptr<desktop::App> & app,
                                                       const std::filesystem::path & app_data_dir,
                                                       engine_supervisor::EngineConfig engine) {
    auto env = app->state<settings::SettingsEnvironment>();
    if (!env)
        return std::unexpected(
            std::string("Failed to initialize model manager: the settings are not managed"));
    auto handle = std::make_shared<DesktopModelApp>(app, env, app_data_dir, app->context().resource_dir);
    auto created = models::ModelManager::create(handle);
    if (!created)
        return std::unexpected("Failed to initialize model manager: " + created.error());
    auto manager = app->manage(std::shared_ptr<models::ModelManager>(std::move(*created)));
    auto transcription = app->state<transcription::TranscriptionManager>();
    if (!transcription) {
        try {
            transcription = app->manage(make_transcription_manager(manager, handle, std::move(engine)));
        } catch (const std::exception & e) {
            return std::unexpected(std::string("Failed to initialize transcription manager: ") + e.what());
        }
    }
    app->manage(std::make_shared<TranscriptionControl>(transcription_control(transcription)));
    return {};
}

} // namespace sonvera::commands
