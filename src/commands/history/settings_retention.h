#pragma once

#include "commands/history/history_services.h"
#include "settings/enums.h"
#include "settings/store.h"

namespace sonvera::commands {

history::RetentionPeriod to_history_period(settings::RecordingRetentionPeriod period);
settings::RecordingRetentionPeriod to_settings_period(history::RetentionPeriod period);

// The retention settings over the application's settings store. `env` must outlive the result.
RetentionSettings settings_retention(const settings::SettingsEnvironment & env);

} // namespace sonvera::commands
