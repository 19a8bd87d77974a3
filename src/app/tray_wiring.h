#pragma once
// The tray's sources on the running application: besides the settings, theme, icons, history and
// clipboard of the tray room, the model list, the engine's state, the cancel and the model switch.

#include "tray/tray_state.h"

#include <desktop/app.h>

namespace sonvera::app {

systray::TraySources tray_sources(const std::shared_ptr<desktop::App> & app, bool no_tray);

} // namespace sonvera::app
