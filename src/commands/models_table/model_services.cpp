/*
 * Builds the model manager and the transcription manager on the running app, joins them and
 * registers them in its managed state. Both reach the app through one DesktopModelApp: the
 * transcription manager's handle forwards settings and events to it, and it sends events to the
 * windows and then to the on_event hook. The settings environment has to be managed before
 * make_model_services runs. The model manager is made first because the transcription manager is
 * built on it. manage_model_services then registers both, together with the control for the model
 * commands.
 */
#include "commands/models_table/model_services.h"

#include "audio_toolkit/vad/build_vad.h"
#include "catalog/catalog.h"
#include "data_location/data_location.h"
#include "engine_supervisor/device_listing.h"
#include "engine_supervisor/model_check.h"
#include "language_detection/detector.h"
#include "managers/model/checkpoint_converter.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/model_registry.h"
#include "managers/unconnected_hooks.h"

#include <exception>

namespace sonvera::commands {
namespace {

// Events to every window through a weak handle: the services live in the app's own state.
void emit_weak(const std::weak_ptr<desktop::App> & weak, std::string_view event,
               const std::string & payload) {
    // When the app is gone the event is dropped; otherwise the locked pointer keeps the app alive
    // until emit returns.
    if (auto app = weak.lock())
        app->emit(event, payload);
}

// Gives the model manager its access to the app. The folders are fixed at construction, while the
// settings are read from the environment on each call, so a change shows at the next get_settings.
// The settings environment is owned here, the app is not.
class DesktopModelApp final : public models::ModelAppHandle {
public:
    DesktopModelApp(std::weak_ptr<desktop::App> app, std::shared_ptr<settings::SettingsEnvironment> env,
                    std::filesystem::path data_dir, std::filesystem::path resource_dir,
                    std::function<void(std::string_view)> on_event)
        : app_(std::move(app)), env_(std::move(env)), data_dir_(std::move(data_dir)),
          resource_dir_(std::move(resource_dir)), on_event_(std::move(on_event)) {}

    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
    std::expected<std::filesystem::path, std::string>
    resolve_resource(std::string_view relative) const override {
        // Without this check an empty folder would turn the resource into a path relative to the
        // working directory.
        if (resource_dir_.empty())
            return std::unexpected(std::string("no resource folder"));
        return resource_dir_ / relative;
    }
    settings::AppSettings get_settings() const override {
        auto loaded = settings::get_settings(*env_);
        // The return type has no room for an error, so settings that can't be read come back as
        // the defaults. update_settings does report its failure.
        return loaded ? std::move(*loaded) : settings::AppSettings{};
    }
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override {
        return settings::update_settings(*env_, change);
    }
    void emit(std::string_view event, const std::string & payload) const override {
        emit_weak(app_, event, payload);
        // The hook gets the name but not the payload, and it runs even when the app is already
        // gone. It is optional, and calling an empty std::function would throw.
        if (on_event_)
            on_event_(event);
    }
    std::optional<std::string> hf_home_at_start() const override { return data_location::startup_hf_home(); }
    bool portable_mode() const override { return data_location::is_portable(); }
    std::vector<std::string> unconnected_hooks() const override {
        UnconnectedHooks hooks;
        hooks.check(on_event_, "on_event");
        return hooks.names;
    }

private:
    std::weak_ptr<desktop::App> app_;
    std::shared_ptr<settings::SettingsEnvironment> env_;
    std::filesystem::path data_dir_;
    std::filesystem::path resource_dir_;
    std::function<void(std::string_view)> on_event_;
};

// Passes settings and events on to the model manager's handle, so both managers read the same
// settings and one on_event hook hears the events of both.
class DesktopTranscriptionApp final : public transcription::TranscriptionAppHandle {
public:
    DesktopTranscriptionApp(std::shared_ptr<const models::ModelAppHandle> models,
                            std::function<bool()> recording_active)
        : models_(std::move(models)), recording_active_(std::move(recording_active)) {}
    settings::AppSettings get_settings() const override { return models_->get_settings(); }
    void emit(std::string_view event, const std::string & payload) const override {
        models_->emit(event, payload);
    }
    // Without a hook no recording counts as under way; the first operand also keeps an empty
    // function from being called.
    bool recording_active() const override { return recording_active_ && recording_active_(); }
    std::vector<std::string> unconnected_hooks() const override {
        UnconnectedHooks hooks;
        hooks.check(recording_active_, "recording_active");
        return hooks.names;
    }

private:
    std::shared_ptr<const models::ModelAppHandle> models_;
    std::function<bool()> recording_active_;
};

std::shared_ptr<transcription::TranscriptionManager>
make_transcription_manager(std::shared_ptr<models::ModelManager> models,
                           std::shared_ptr<const models::ModelAppHandle> app,
                           engine_supervisor::EngineConfig engine, std::function<bool()> recording_active,
                           audio_toolkit::VadEnvironment vad) {
    transcription::ManagerParts parts;
    // The device listing shares the engine's record, so the start-up log names the devices a load uses.
    auto [supervisor, shared] = transcription::make_shared_supervisor_engine(std::move(engine));
    parts.engine = std::move(supervisor);
    // Holding shared keeps the engine's record alive for as long as the listing can be asked for.
    // The devices are listed when this is called, not here.
    parts.list_devices = [shared] { return engine_supervisor::list_compute_devices_via_worker(*shared); };
    // Has to come before the next line, which moves models away; in the other order the identifier
    // could be given an empty pointer.
    parts.identifier = language_detection::catalog_detector_identifier(models);
    parts.models = transcription::make_model_registry(std::move(models));
    parts.app = std::make_shared<DesktopTranscriptionApp>(std::move(app), std::move(recording_active));
    // The detector files are kept in the closure, so it can be called repeatedly and with a
    // different backend each time.
    parts.vad_factory = [vad = std::move(vad)](settings::VadBackend backend) {
        return audio_toolkit::build_vad_backend(backend, vad);
    };
    parts.detector_languages = catalog::catalog_detector_languages();
    return std::make_shared<transcription::TranscriptionManager>(std::move(parts));
}

} // namespace

// Each function holds a share of the manager, so the manager lives at least as long as the control
// or a copy of it. The pointer must not be null, since it is used without a check once a function
// is called.
TranscriptionControl transcription_control(std::shared_ptr<transcription::TranscriptionManager> manager) {
    TranscriptionControl control;
    control.file_transcription_active = [manager] { return manager->jobs_active.load(); };
    control.begin_load = [manager] { return manager->begin_load(); };
    control.end_load = [manager] { manager->end_load(); };
    control.load_model = [manager](const std::string & id) { return manager->load_model(id); };
    // Reports success as soon as the call returns, so a command that waits for this result can go
    // on.
    control.unload_model = [manager]() -> std::expected<void, std::string> {
        manager->unload_model();
        return {};
    };
    control.model_load_status = [manager] { return manager->model_load_status(); };
    return control;
}

// On failure nothing has been registered, and whatever was already built is released on return.
std::expected<ModelServices, std::string> make_model_services(const std::shared_ptr<desktop::App> & app,
                                                              const std::filesystem::path & app_data_dir,
                                                              engine_supervisor::EngineConfig engine,
                                                              ModelServiceHooks hooks) {
    auto env = app->state<settings::SettingsEnvironment>();
    if (!env)
        return std::unexpected(
            std::string("Failed to initialize model manager: the settings are not managed"));
    // Takes only on_event out of hooks; recording_active and vad stay in place for the
    // transcription manager below.
    auto handle = std::make_shared<DesktopModelApp>(app, env, app_data_dir, app->context().resource_dir,
                                                    std::move(hooks.on_event));
    auto created = models::ModelManager::create(handle);
    if (!created)
        return std::unexpected("Failed to initialize model manager: " + created.error());
    ModelServices services;
    // Shared because the transcription manager's model registry and language detector are built on
    // the same manager.
    services.models = std::shared_ptr<models::ModelManager>(std::move(*created));
    // A download is offered only once a worker of its own has loaded it, on the download's thread.
    services.models->download_config().check_loads = engine_supervisor::model_load_check(engine);
    // A maker's checkpoint is a stranger's file: its converter runs in a child of the same executable.
    convert_child::ConversionLaunch conversion;
    // Copied while engine is still complete: it is moved into the transcription manager below, so
    // this and check_loads have to be set before that.
    conversion.program = engine.launch.program;
    services.models->download_config().convert_checkpoint = models::converter_in_child(std::move(conversion));
    // Turns an exception thrown while the transcription manager is built into the error result
    // that callers expect.
    try {
        services.transcription =
            make_transcription_manager(services.models, handle, std::move(engine),
                                       std::move(hooks.recording_active), std::move(hooks.vad));
    } catch (const std::exception & e) {
        return std::unexpected(std::string("Failed to initialize transcription manager: ") + e.what());
    }
    return services;
}

std::expected<void, std::string> manage_model_services(const std::shared_ptr<desktop::App> & app,
                                                       const std::filesystem::path & app_data_dir,
                                                       engine_supervisor::EngineConfig engine) {
    // Passes no hooks, so on_event and recording_active are empty here: events go to the windows
    // alone and no recording ever counts as under way.
    auto made = make_model_services(app, app_data_dir, std::move(engine));
    if (!made)
        return std::unexpected(made.error());
    app->manage(std::move(made->models));
    // The control is built on the manager that the state returns and not on the one just made. If
    // a transcription manager was managed already, that one stays, and the commands must steer the
    // same manager as the rest of the app.
    auto transcription = app->manage(std::move(made->transcription));
    app->manage(std::make_shared<TranscriptionControl>(transcription_control(transcription)));
    return {};
}

} // namespace sonvera::commands
