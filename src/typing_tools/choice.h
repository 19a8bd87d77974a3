#pragma once
// Which typing roads the typing tool setting allows in this session, in the order they are tried, and
// what the settings page offers.

#include "desktop_session/session.h"
#include "settings/enums.h"
#include "typing_tools/tools.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::typing_tools {

// Whether the program of that name is installed.
using InstalledCheck = std::function<bool(std::string_view)>;
InstalledCheck installed_on_path();

// Whether a road can work here: the program is installed and the session offers what it needs.
bool road_usable(Road road, const desktop_session::DesktopSession & session,
                 const InstalledCheck & installed);

// "auto": on X11 alone our own typing, then xdotool; on Wayland wtype (virtual keyboard), kwtype (KDE
// fake input), the RemoteDesktop portal's keyboard, then dotool and ydotool (writable /dev/uinput). A named
// tool comes first and the usable roads of "auto" follow it. Errors: "Typing tool '{}' is not installed", or,
// when no road is usable, a message saying what the session lacks and what to install or allow.
std::expected<std::vector<Road>, std::string> typing_roads(settings::TypingTool tool,
                                                           const desktop_session::DesktopSession & session,
                                                           const InstalledCheck & installed);

// "auto" and the named tools installed and usable in this session.
std::vector<std::string> available_typing_tools(const desktop_session::DesktopSession & session,
                                                const InstalledCheck & installed);

// What a Wayland session lacks for each road of "auto", in the order the roads are tried.
enum class RoadLack { virtual_keyboard, wtype_installed, uinput_access, uinput_tool_installed };
std::vector<RoadLack> wayland_road_lacks(const desktop_session::DesktopSession & session,
                                         const InstalledCheck & installed);
// The settings page's name of a lack ("uinput_access", ...).
const char * road_lack_name(RoadLack lack);

// What the session lacks for typing, for the message of a step that has no road left.
std::string missing_road_advice(const desktop_session::DesktopSession & session,
                                const InstalledCheck & installed);

} // namespace sonvera::typing_tools
