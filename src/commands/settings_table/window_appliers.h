#pragma once
// The two settings that act on windows as soon as they change: the main window follows the theme, and
// the recording overlay moves where the overlay settings put it.

#include "commands/settings_table/setting_services.h"

#include <desktop/app.h>

namespace sonvera::commands {

// Asks the main window for the theme; a missing window is no error, a refused request one warn line.
void apply_window_theme(desktop::App & app, const SettingServices & services, settings::Theme theme);

// Returns at once; on the main thread the overlay moves to where the settings then put a window of its
// current size (256 x 50 when it cannot tell its size). It is neither shown nor hidden.
void reposition_overlay(desktop::App & app, std::shared_ptr<const SettingServices> services);

} // namespace sonvera::commands
