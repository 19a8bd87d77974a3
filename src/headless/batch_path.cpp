/*
 * Assembles the transcription manager for a headless job and wraps it behind the interface the job
 * uses. The engine and the device lister are made together over one supervisor, then join the
 * language identifier, the model registry, the settings and the voice detector factory in the
 * manager's parts. The job drives the result through a thin adapter that translates arguments and
 * results and keeps no state but the manager pointer.
 */
#include "headless/batch_path.h"

#include "catalog/catalog.h"
#include "data_location/data_location.h"
#include "engine_supervisor/device_listing.h"
#include "language_detection/detector.h"
#include "managers/transcription/model_registry.h"
#include "speech_binding/silero_vad.h"

#include <exception>
#include <filesystem>

namespace sonvera::headless {
namespace {

// Gives the transcription manager the job's settings, drops its events and answers that no
// recording is active, as a job works from a file.
class JobTranscriptionApp final : public transcription::TranscriptionAppHandle {
public:
    explicit JobTranscriptionApp(std::shared_ptr<const models::ModelAppHandle> app) : app_(std::move(app)) {}
    settings::AppSettings get_settings() const override { return app_->get_settings(); }
    void emit(std::string_view, const std::string &) const override {}
    bool recording_active() const override { return false; }

private:
    std::shared_ptr<const models::ModelAppHandle> app_;
};

class ManagerTranscriber final : public BatchTranscriber {
public:
    explicit ManagerTranscriber(std::shared_ptr<transcription::TranscriptionManager> manager)
        : manager_(std::move(manager)) {}

    std::expected<void, std::string> load_model(const std::string & model_id,
                                                std::optional<std::uint64_t> device_index) override {
        // The flag tells whether an index was given, so the 0 filled in for an absent one is not a
        // request for device 0: index 0 passes (true, 0), no index passes (false, 0).
        return manager_->load_model(model_id, device_index.has_value(), device_index.value_or(0));
    }
    std::optional<worker_protocol::LoadedInfo> loaded_model_info() const override {
        return manager_->loaded_model_info();
    }
    std::expected<BatchText, std::string> transcribe(std::vector<float> samples,
                                                     std::chrono::steady_clock::time_point started) override {
        // The manager takes the start time first and the samples second, the reverse of this
        // interface.
        auto result = manager_->transcribe(started, std::move(samples));
        // Only the text of the manager's error goes on to the job, whose interface carries errors
        // as plain strings.
        if (!result)
            return std::unexpected(std::move(result.error().text));
        return BatchText{std::move(result->text), result->cut};
    }
    void unload_model() override { manager_->unload_model(); }

private:
    std::shared_ptr<transcription::TranscriptionManager> manager_;
};

} // namespace

EngineWithLister make_engine_with_lister(engine_supervisor::EngineConfig config) {
    // The listing reads and fills the engine's own record: the devices are learnt once per job (for the
    // start-up log line and --list-devices), and a GPU found broken while listing is not tried by a load.
    auto [engine, shared] = transcription::make_shared_supervisor_engine(std::move(config));
    // `shared` is captured by value, because the lister is called long after this function's own
    // variables are gone.
    DeviceLister list_devices = [shared] {
        return engine_supervisor::list_compute_devices_via_worker(*shared);
    };
    return {std::move(engine), std::move(list_devices)};
}

std::expected<BatchPath, std::string> make_batch_path(std::shared_ptr<models::ModelManager> models,
                                                      std::shared_ptr<const models::ModelAppHandle> app,
                                                      engine_supervisor::EngineConfig engine) {
    // An exception thrown while the parts are built becomes the error of the result, so the caller
    // has one kind of failure to handle.
    try {
        transcription::ManagerParts parts;
        auto [supervisor, list_devices] = make_engine_with_lister(std::move(engine));
        // A copy goes to the manager and the original into the result below, so both list devices
        // through the same supervisor.
        parts.list_devices = list_devices;
        parts.engine = std::move(supervisor);
        // The identifier must get its pointer before `models` is moved into the registry two steps
        // below; in the other order it would be handed an empty one.
        parts.identifier = language_detection::catalog_detector_identifier(models);
        parts.detector_languages = catalog::catalog_detector_languages();
        parts.models = transcription::make_model_registry(std::move(models));
        parts.app = std::make_shared<JobTranscriptionApp>(std::move(app));
        // The bundled detector comes from the same resource folder as in the desktop application.
        parts.vad_factory = [vad = murmex_cpp::silero_environment(data_location::resolve_resource_dir())](
                                settings::VadBackend backend) {
            // `vad` was worked out once, when the factory was made; each backend built later uses
            // that same environment.
            return audio_toolkit::build_vad_backend(backend, vad);
        };
        return BatchPath{std::make_shared<transcription::TranscriptionManager>(std::move(parts)),
                         std::move(list_devices)};
    } catch (const std::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::unique_ptr<BatchTranscriber>
make_manager_transcriber(std::shared_ptr<transcription::TranscriptionManager> manager) {
    // The adapter holds a share of the manager, so the manager lives at least as long as the
    // adapter.
    return std::make_unique<ManagerTranscriber>(std::move(manager));
}

} // namespace sonvera::headless
