/*
 * Builds the pair of callables that add and remove the login entry, and runs the one a setting
 * asks for. A failure comes back as text and ends in the log as a warning.
 */
#include "autostart/autostart.h"

#include "commands/settings_table/log.h"

#include <desktop/plugins.h>

#include <filesystem>

namespace sonvera::autostart {

LaunchAtLogin xdg_launch_at_login(std::string identifier, std::string product_name) {
    LaunchAtLogin facility;
    // Captured by value, because the callables outlive this function's parameters.
    facility.enable = [identifier, product_name]() -> std::expected<void, std::string> {
        std::error_code error;
        // Resolved on each enable, so the entry names the binary running at that time.
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::unexpected("cannot resolve the executable: " + error.message());
        return desktop::enable_autostart(identifier, product_name, executable);
    };
    facility.disable = [identifier] { return desktop::disable_autostart(identifier); };
    return facility;
}

void apply_autostart(const LaunchAtLogin & facility, bool enabled) {
    auto done = enabled ? facility.enable() : facility.disable();
    if (!done)
        commands::target_log("tarvo_app_lib::autostart")
            .warn("Failed to apply autostart setting (enabled={}): {}", enabled ? "true" : "false",
                  done.error());
}

} // namespace sonvera::autostart
