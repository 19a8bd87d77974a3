#pragma once
// The settings store of the running application, as the shortcut code reads and changes it.

#include "settings/records.h"

#include <desktop/app.h>

#include <expected>
#include <functional>
#include <string>

namespace sonvera::shortcut {

// The record as stored now; fails when no settings store is managed or it cannot be opened.
std::expected<settings::AppSettings, std::string> current_settings(desktop::App & app);
// Load, change and save under the store's lock.
std::expected<void, std::string> change_settings(desktop::App & app,
                                                 const std::function<void(settings::AppSettings &)> & change);

} // namespace sonvera::shortcut
