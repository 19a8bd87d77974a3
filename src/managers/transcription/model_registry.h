#pragma once

#include "managers/model/model_manager.h"
#include "managers/transcription/ports.h"

#include <memory>

namespace sonvera::transcription {

// The application's model registry behind the manager's interface.
std::shared_ptr<ModelRegistry> make_model_registry(std::shared_ptr<models::ModelManager> manager);

// Copies the loaded model's streaming, translation, detection and language facts into its record.
void apply_loaded_capabilities(models::ModelInfo & record, const worker_protocol::LoadedInfo & loaded);

} // namespace sonvera::transcription
