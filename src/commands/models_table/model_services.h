#pragma once
// The model services of the interactive application, registered in its managed state: the model
// manager, the transcription manager (unless one is already managed) and the control the model commands
// use of it.

#include "commands/models/model_commands.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

#include <desktop/app.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace sonvera::commands {

// Fails with "Failed to initialize model manager: …". The engine settings are those of the transcription
// manager made here (tests point its worker at a given executable).
std::expected<void, std::string> manage_model_services(const std::shared_ptr<desktop::App> & app,
                                                       const std::filesystem::path & app_data_dir,
                                                       engine_supervisor::EngineConfig engine = {});

TranscriptionControl transcription_control(std::shared_ptr<transcription::TranscriptionManager> manager);

} // namespace sonvera::commands
