#pragma once
// The tray's sources from the running application: settings from the store, the theme of the main
// window, icons from the resource folder, the history's newest dictation, the clipboard and the main loop.

#include "tray/tray_state.h"

#include <desktop/app.h>

namespace sonvera::systray {

struct AppHooks {
    std::function<void()> show_main_window;
    std::string main_window_label;
    bool no_tray = false;
};

TraySources app_tray_sources(const std::shared_ptr<desktop::App> & app, AppHooks hooks);

// Registers the tray state, creates the AppIndicator item and publishes the first snapshot; main thread.
void start_tray(const std::shared_ptr<desktop::App> & app, TraySources sources);
// The two halves of start_tray: the fresh tray state (a registered one stays), then the icon with its menu.
std::shared_ptr<Tray> register_tray(const std::shared_ptr<desktop::App> & app, TraySources sources);
void build_tray_icon(const std::shared_ptr<desktop::App> & app);

// The folder that holds "resources/": the framework's resource folder, else the executable's own.
std::filesystem::path resource_base(const desktop::App & app);

} // namespace sonvera::systray
