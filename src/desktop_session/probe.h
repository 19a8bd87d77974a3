#pragma once
// The questions the session detection asks the running desktop. Each answers "no" when it cannot ask.

#include <expected>
#include <string>
#include <vector>

namespace sonvera::desktop_session {

// The interface names of the globals the compositor advertises on its registry.
std::expected<std::vector<std::string>, std::string> wayland_globals(const std::string & display);

struct PortalInterfaces {
    bool remote_desktop = false;
    bool global_shortcuts = false;
};

// The desktop portal's interfaces, by introspecting it on the session bus (no answer within a second
// counts as no portal).
PortalInterfaces portal_interfaces();

bool uinput_writable();

} // namespace sonvera::desktop_session
