#pragma once

#include "headless/batch_path.h"
#include "headless/job_services.h"
#include "managers/model/model_manager.h"

#include <memory>

namespace sonvera::headless {

// The job's services in the real process: the model manager over a read-only view of the stored data,
// the compute devices a worker reports, and the batch path.
class AppJobServices final : public JobServices {
public:
    AppJobServices(std::shared_ptr<models::ModelManager> models,
                   std::shared_ptr<const models::ModelAppHandle> app, DeviceLister list_devices,
                   std::unique_ptr<BatchTranscriber> transcriber, models::ModelLoadCheck check_loads);

    std::expected<std::vector<worker_protocol::DeviceInfo>, std::string> list_compute_devices() override;
    std::vector<models::ModelInfo> available_models() override;
    std::optional<std::string> unusable_reason(const models::ModelInfo & model) override;
    std::string selected_model() override;
    BatchTranscriber & transcriber() override { return *transcriber_; }

private:
    std::shared_ptr<models::ModelManager> models_;
    std::shared_ptr<const models::ModelAppHandle> app_;
    DeviceLister list_devices_;
    std::unique_ptr<BatchTranscriber> transcriber_;
    models::ModelLoadCheck check_loads_;
};

// What model management sees of a headless run: the real folders and settings, but nothing it changes
// is saved and no event goes anywhere, so a job leaves the stored data as it found it.
std::shared_ptr<const models::ModelAppHandle> make_headless_model_app();

} // namespace sonvera::headless
