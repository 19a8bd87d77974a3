/*
 * Answers a headless job's questions from the application's own parts: models from the model
 * manager, devices from the given lister, the chosen model from the settings. The application
 * handle made here reads the stored settings once, at construction, and from then on works on its
 * copy in memory. Whoever shares the handle sees a change made through it at the next read.
 */
#include "headless/app_services.h"

#include "data_location/data_location.h"
#include "engine_supervisor/device_listing.h"
#include "headless/read_only_settings.h"
#include "settings/store.h"

#include <mutex>

namespace sonvera::headless {
namespace {

class HeadlessModelApp final : public models::ModelAppHandle {
public:
    // Without a data folder the settings are read from an empty path instead, so the constructor
    // has no failure to report; app_data_dir resolves the folder again and answers the error
    // itself.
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
        // The callback runs with the lock held and std::mutex is not recursive, so it must not
        // call get_settings or update_settings on this same handle.
        std::lock_guard lock(mutex_);
        change(settings_);
        return {};
    }
    void emit(std::string_view, const std::string &) const override {}
    std::optional<std::string> hf_home_at_start() const override { return data_location::startup_hf_home(); }
    bool portable_mode() const override { return data_location::is_portable(); }

private:
    // Mutable because update_settings is a const method that still changes the copy, and const
    // readers must lock too.
    mutable std::mutex mutex_;
    mutable settings::AppSettings settings_;
};

} // namespace

AppJobServices::AppJobServices(std::shared_ptr<models::ModelManager> models,
                               std::shared_ptr<const models::ModelAppHandle> app, DeviceLister list_devices,
                               std::unique_ptr<BatchTranscriber> transcriber,
                               models::ModelLoadCheck check_loads)
    : models_(std::move(models)), app_(std::move(app)), list_devices_(std::move(list_devices)),
      transcriber_(std::move(transcriber)), check_loads_(std::move(check_loads)) {}

std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> AppJobServices::list_compute_devices() {
    // An absent list says only that the listing failed, not why, so a fixed text becomes the
    // error. An empty list is passed on as a success.
    auto devices = list_devices_();
    if (!devices)
        return std::unexpected(std::string(engine_supervisor::devices_unlisted_text));
    return std::move(*devices);
}

std::vector<models::ModelInfo> AppJobServices::available_models() {
    return models_->get_available_models();
}

std::optional<std::string> AppJobServices::unusable_reason(const models::ModelInfo & model) {
    return models::unusable_model_reason(*models_, model.id, check_loads_);
}

std::string AppJobServices::selected_model() {
    // Read at each call rather than remembered, so a selection changed through the shared handle
    // during the run is seen.
    return app_->get_settings().selected_model;
}

std::shared_ptr<const models::ModelAppHandle> make_headless_model_app() {
    return std::make_shared<HeadlessModelApp>();
}

} // namespace sonvera::headless
