#pragma once
// The main window: the settings, history and models pages. Closing it only hides it.

#include <desktop/app.h>

#include <expected>
#include <string>

namespace sonvera::app {

desktop::WindowOptions main_window_options();
std::expected<void, std::string> create_main_window(desktop::App & app);
// Unminimizes, shows and focuses the window; failures are logged.
void show_main_window(desktop::App & app);
bool main_window_is_light(desktop::App & app);
void on_main_window_event(desktop::App & app, const std::string & label, const desktop::WindowEvent & event);

} // namespace sonvera::app
