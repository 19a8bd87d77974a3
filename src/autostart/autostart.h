#pragma once
// Launch at login: applies the stored choice to the system's login start-up, here the XDG autostart
// entry that the desktop framework writes.

#include <expected>
#include <functional>
#include <string>

namespace sonvera::autostart {

struct LaunchAtLogin {
    std::function<std::expected<void, std::string>()> enable;
    std::function<std::expected<void, std::string>()> disable;
};

// The framework's facility: "<identifier>.desktop" in the user's autostart folder, Exec= this executable.
LaunchAtLogin xdg_launch_at_login(std::string identifier, std::string product_name);

// Every outcome is logged; nothing is reported to the caller, and the stored setting stays as chosen.
void apply_autostart(const LaunchAtLogin & facility, bool enabled);

} // namespace sonvera::autostart
