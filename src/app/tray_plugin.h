#pragma once
// The tray plugin: menu-bar items the pages make, each an AppIndicator item with a menu of the menu
// plugin's trees.

#include <desktop/app.h>

namespace sonvera::app {

desktop::Plugin tray_plugin();

} // namespace sonvera::app
