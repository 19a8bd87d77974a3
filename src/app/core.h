#pragma once
// Core initialisation of the interactive application: the four managers, the tray state, the background
// job queue, the user signals, the menu-bar icon, the model-state listener, launch at login and the
// recording overlay, in that order.

#include "app/context.h"
#include "app/external_control.h"
#include "autostart/autostart.h"
#include "engine_supervisor/engine_supervisor.h"

#include <desktop/app.h>

#include <expected>
#include <memory>
#include <string>

namespace sonvera::app {

struct CoreOptions {
    autostart::LaunchAtLogin launch_at_login;
    bool no_tray = false;
    // The speech worker (tests point it at a given executable).
    engine_supervisor::EngineConfig engine;
};

// Fails with the start-up message of the failed step and its cause; no later step runs then.
std::expected<void, std::string> initialize_core(const std::shared_ptr<desktop::App> & app,
                                                 const DataLocation & location, CoreOptions options);

// The settings store of this run, registered in the managed state with the secret store it uses.
void manage_settings(desktop::App & app, const DataLocation & location);

// The coordinator, the cancel, the tray icon and the main window as presses from outside reach them.
ExternalControl external_control(const std::shared_ptr<desktop::App> & app);

} // namespace sonvera::app
