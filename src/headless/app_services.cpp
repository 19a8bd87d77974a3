#include "headless/app_services.h"

#include "data_location/data_location.h"
#include "headless/read_only_settings.h"
#include "settings/store.h"
#include "speech_binding/backends.h"
#include "speech_binding/logging.h"
#include "speech_binding/model.h"
#include "worker/device_key.h"

#include <murmex.h>

#include <spdlog/spdlog.h>

#include <mutex>

namespace sonvera::headless {
namespace {

class HeadlessModelApp final : public models::ModelAppHandle {
public:
    HeadlessModelApp() {
        if (auto dir = data_location::resolve_app_data_dir())
            settings_ = read_settings_without_saving(
                settings::settings_store_path(*dir, data_location::portable_data_dir()));
        else
            settings_ = read_settings_without_saving({});
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return data_location::resolve_app_data_dir();
    }
    std::expected<std::filesystem::path, std::string> resolve_resource(std::string_view) const override {
        // Nothing is copied into the data folder by a job.
        return std::unexpected(std::string("no bundled resources in a headless run"));
    }
    settings::AppSettings get_settings() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::expected<void, std::string>
    update_settings(const std::function<void(settings::AppSettings &)> & change) const override {
        std::lock_guard lock(mutex_);
        change(settings_);
        return {};
    }
    void emit(std::string_view, const std::string &) const override {}
    std::optional<std::string> hf_home_at_start() const override { return data_location::startup_hf_home(); }
    bool portable_mode() const override { return data_location::is_portable(); }

private:
    mutable std::mutex mutex_;
    mutable settings::AppSettings settings_;
};

class UnavailableTranscriber final : public BatchTranscriber {
public:
    std::expected<void, std::string> load_model(const std::string &, std::optional<std::uint64_t>) override {
        return std::unexpected(std::string("this build has no transcription engine yet"));
    }
    std::optional<worker_protocol::LoadedInfo> loaded_model_info() const override { return std::nullopt; }
    std::expected<std::string, std::string> transcribe(std::vector<float>,
                                                       std::chrono::steady_clock::time_point) override {
        return std::unexpected(std::string("no model is loaded"));
    }
    void unload_model() override {}
};

} // namespace

AppJobServices::AppJobServices(std::shared_ptr<models::ModelManager> models,
                               std::shared_ptr<const models::ModelAppHandle> app,
                               std::unique_ptr<BatchTranscriber> transcriber)
    : models_(std::move(models)), app_(std::move(app)), transcriber_(std::move(transcriber)) {}

std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> AppJobServices::list_compute_devices() {
    murmex_log_set(&murmex_cpp::forward_native_log, nullptr);
    if (auto started = murmex_cpp::init_backends(std::nullopt); !started) {
        const std::string reason = "Failed to initialize murmex backends: " + started.error().to_string();
        spdlog::warn("Could not list compute devices: {}", reason);
        return std::unexpected(reason);
    }
    std::vector<worker_protocol::DeviceInfo> devices;
    for (const auto & device : murmex_cpp::list_devices())
        devices.push_back(worker::device_info_of(device));
    return devices;
}

std::vector<models::ModelInfo> AppJobServices::available_models() {
    return models_->get_available_models();
}

std::string AppJobServices::selected_model() {
    return app_->get_settings().selected_model;
}

std::shared_ptr<const models::ModelAppHandle> make_headless_model_app() {
    return std::make_shared<HeadlessModelApp>();
}

std::unique_ptr<BatchTranscriber> make_unavailable_transcriber() {
    return std::make_unique<UnavailableTranscriber>();
}

} // namespace sonvera::headless
