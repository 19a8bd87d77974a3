#pragma once
// The updater switch: update checks are locked off when TARVO_DISABLE_UPDATER says so, and always on
// this platform, which has no update feed.

#include "commands/table/command_table.h"

#include <optional>
#include <string>

namespace sonvera::updater {

inline constexpr bool update_feed_available = false;

// Fixed for the life of the process.
bool update_checks_locked();
// What change_update_checks_setting answers while checks are locked; none when they are not.
std::optional<std::string> update_checks_refusal();

// is_update_checks_locked and trigger_update_check.
void install_updater_commands(commands::CommandTable & table);

} // namespace sonvera::updater
