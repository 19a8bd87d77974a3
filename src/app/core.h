#pragma once
// Core initialisation of the interactive application, as far as its managers exist: the models, the
// history with its transcription jobs, and the audio recording manager.

#include "app/context.h"

#include <desktop/app.h>

#include <expected>
#include <memory>
#include <string>

namespace sonvera::app {

// Creates the model manager (with the transcription manager the model commands drive), the history
// manager with its transcription jobs and the audio recording manager, and registers them in the managed
// state. Fails with the start-up message and its cause.
std::expected<void, std::string> initialize_core(const std::shared_ptr<desktop::App> & app,
                                                 const DataLocation & location);

// The settings store of this run, registered in the managed state with the secret store it uses.
void manage_settings(desktop::App & app, const DataLocation & location);

} // namespace sonvera::app
