#pragma once

#include "headless/job_services.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"

#include <functional>
#include <memory>

namespace sonvera::headless {

using DeviceLister = std::function<std::optional<std::vector<worker_protocol::DeviceInfo>>()>;

// The batch path of a recording: the transcription manager over the engine supervisor, its workers
// and the model manager. The settings come from the job's read-only view; no event goes anywhere.
struct BatchPath {
    std::shared_ptr<transcription::TranscriptionManager> manager;
    // The compute devices as a short-lived worker reports them (learnt once, then cached).
    DeviceLister list_devices;
};
std::expected<BatchPath, std::string> make_batch_path(std::shared_ptr<models::ModelManager> models,
                                                      std::shared_ptr<const models::ModelAppHandle> app,
                                                      engine_supervisor::EngineConfig engine = {});

// The batch path's engine and its device listing, over the one record they share.
struct EngineWithLister {
    std::unique_ptr<transcription::TranscriptionEngine> engine;
    DeviceLister list_devices;
};
EngineWithLister make_engine_with_lister(engine_supervisor::EngineConfig config = {});

// The job's view of the transcription manager.
std::unique_ptr<BatchTranscriber>
make_manager_transcriber(std::shared_ptr<transcription::TranscriptionManager> manager);

} // namespace sonvera::headless
