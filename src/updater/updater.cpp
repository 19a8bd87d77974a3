/*
 * Reports whether update checks are locked and registers the two updater commands. The lock holds
 * if there is no update feed or the environment disables the updater.
 */
#include "updater/updater.h"

#include "commands/settings_table/setting_services.h"

namespace sonvera::updater {

bool update_checks_locked() {
    // The constant comes first, so the environment is not consulted while there is no feed.
    return !update_feed_available || commands::updater_disabled_by_env();
}

std::optional<std::string> update_checks_refusal() {
    return commands::update_checks_refusal(commands::updater_disabled_by_env(), update_feed_available);
}

void install_updater_commands(commands::CommandTable & table) {
    table.set_handler("is_update_checks_locked", [](const commands::Invocation &) -> commands::Answer {
        return update_checks_locked() ? "true" : "false";
    });
    // With checks locked there is nothing to trigger.
    table.set_handler("trigger_update_check",
                      [](const commands::Invocation &) -> commands::Answer { return "null"; });
}

} // namespace sonvera::updater
