#pragma once
// The updater switch: update checks are locked off when TARVO_DISABLE_UPDATER says so, and always on
// this platform, which has no update feed.

#include "commands/table/command_table.h"

namespace sonvera::updater {

inline constexpr bool update_feed_available = false;

// Fixed for the life of the process.
bool update_checks_locked();

// is_update_checks_locked and trigger_update_check.
void install_updater_commands(commands::CommandTable & table);

} // namespace sonvera::updater
