#pragma once
// The set-up step of the interactive application, run once on the main thread when the event loop is
// ready: the main window, its theme, the log switches, the transcription coordinator, the core, the
// secure-input monitor, the engine start-up log, the tray override and the first showing of the window.

#include "app/core.h"
#include "cli/cli_args.h"
#include "settings/records.h"

#include <desktop/app.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace sonvera::app {

// FILE_LOG_LEVEL for a run: 5 minus the setting's number (trace 0 … error 4), or 5 with "debug".
std::uint8_t startup_file_log_level(settings::LogLevel level, bool debug_flag);

// The main window starts hidden only when the menu-bar icon is there to bring it back.
bool starts_hidden(const settings::AppSettings & settings, const cli::CliArgs & args);

// The error of the failed step ("Failed to create the main window: …", a core message); the caller
// ends the process with a failure status.
std::expected<void, std::string> setup_app(const std::shared_ptr<desktop::App> & app, const cli::CliArgs & args,
                                           const DataLocation & location, CoreOptions core);

} // namespace sonvera::app
