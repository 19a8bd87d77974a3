#pragma once
// The model services of the interactive application, registered in its managed state: the model
// manager, the transcription manager (unless one is already managed) and the control the model commands
// use of it.

#include "audio_toolkit/vad/build_vad.h"
#include "commands/models/model_commands.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

#include <desktop/app.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace sonvera::commands {

struct ModelServices {
    std::shared_ptr<models::ModelManager> models;
    std::shared_ptr<transcription::TranscriptionManager> transcription;
};

// What the managers report to besides the windows.
struct ModelServiceHooks {
    // Called after every event the two managers send ("model-state-changed" and the rest).
    std::function<void(std::string_view event)> on_event;
    // Whether a recording is under way (keeps the model from idling out).
    std::function<bool()> recording_active;
    // The long-form chunker's voice-activity detector files.
    audio_toolkit::VadEnvironment vad;
};

// The model manager and, on it, the transcription manager, not yet registered. Fails with
// "Failed to initialize model manager: …" or "Failed to initialize transcription manager: …".
std::expected<ModelServices, std::string> make_model_services(const std::shared_ptr<desktop::App> & app,
                                                              const std::filesystem::path & app_data_dir,
                                                              engine_supervisor::EngineConfig engine = {},
                                                              ModelServiceHooks hooks = {});

// The same, registered: the model manager, the transcription manager and
// the control the model commands use; a type already managed keeps its value. The engine settings are those of the transcription manager made
// here (tests point its worker at a given executable).
std::expected<void, std::string> manage_model_services(const std::shared_ptr<desktop::App> & app,
                                                       const std::filesystem::path & app_data_dir,
                                                       engine_supervisor::EngineConfig engine = {});

TranscriptionControl transcription_control(std::shared_ptr<transcription::TranscriptionManager> manager);

} // namespace sonvera::commands
