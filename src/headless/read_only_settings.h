#pragma once

#include "settings/records.h"

#include <filesystem>

namespace sonvera::headless {

// The stored settings as they are, never written back: a missing or unreadable store gives the
// defaults, a record that does not read whole keeps at least its selected model.
settings::AppSettings read_settings_without_saving(const std::filesystem::path & store_path);

} // namespace sonvera::headless
