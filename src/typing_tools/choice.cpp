/*
 * Decides which roads for typing can be used in a desktop session and in what order to try them.
 * The session's abilities and the check for installed programs are passed in, and road_usable
 * combines them for one road. typing_roads puts the tool named in the settings first and adds the
 * usable automatic roads behind it. If none is left, missing_road_advice turns the session's lacks
 * into the error text.
 */
#include "typing_tools/choice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace sonvera::typing_tools {
namespace {

using desktop_session::DesktopSession;

// The portal's keyboard comes before uinput: it needs no device access, and GNOME offers nothing else.
constexpr Road wayland_order[] = {Road::wtype, Road::kwtype, Road::remote_desktop, Road::dotool,
                                  Road::ydotool};
// In both order lists, the position is the preference: auto_roads keeps it and only leaves out
// what is not usable.
constexpr Road x11_order[] = {Road::xtest, Road::xdotool};
// The roads that depend on an installed program. xtest and remote_desktop need none, so
// available_typing_tools does not list them.
constexpr Road named_tools[] = {Road::wtype, Road::kwtype, Road::dotool, Road::ydotool, Road::xdotool};

std::vector<Road> auto_roads(const DesktopSession & session, const InstalledCheck & installed) {
    std::vector<Road> roads;
    // Wayland decides when both display flags are set, so the X11 roads are not considered there.
    if (session.wayland) {
        for (auto road : wayland_order)
            if (road_usable(road, session, installed))
                roads.push_back(road);
    } else {
        for (auto road : x11_order)
            if (road_usable(road, session, installed))
                roads.push_back(road);
    }
    return roads;
}

} // namespace

InstalledCheck installed_on_path() {
    return [](std::string_view name) { return find_program(name).has_value(); };
}

bool road_usable(Road road, const DesktopSession & session, const InstalledCheck & installed) {
    switch (road) {
    case Road::xtest:
        return session.x11 && !session.wayland;
    case Road::wtype:
        return session.wayland && session.virtual_keyboard && installed("wtype");
    case Road::kwtype:
        return session.wayland && session.kde_fake_input && installed("kwtype");
    case Road::dotool:
        // The uinput tools are not tied to a display type. On X11 they are still missing from the
        // automatic order, so typing_roads offers them there only when the settings name one.
        return session.uinput_writable && installed("dotool");
    case Road::ydotool:
        return session.uinput_writable && installed("ydotool");
    case Road::xdotool:
        // On Wayland its keys reach XWayland windows only.
        return session.x11 && !session.wayland && installed("xdotool");
    case Road::remote_desktop:
        return session.wayland && session.remote_desktop_portal;
    }
    return false;
}

std::vector<RoadLack> wayland_road_lacks(const DesktopSession & session, const InstalledCheck & installed) {
    std::vector<RoadLack> lacks;
    // Each if/else pair reports just the first obstacle, since installing wtype would not help
    // while the compositor lacks the protocol. Either uinput tool is enough to satisfy the second
    // pair.
    if (!session.virtual_keyboard)
        lacks.push_back(RoadLack::virtual_keyboard);
    else if (!installed("wtype"))
        lacks.push_back(RoadLack::wtype_installed);
    if (!session.uinput_writable)
        lacks.push_back(RoadLack::uinput_access);
    else if (!installed("ydotool") && !installed("dotool"))
        lacks.push_back(RoadLack::uinput_tool_installed);
    return lacks;
}

const char * road_lack_name(RoadLack lack) {
    switch (lack) {
    case RoadLack::virtual_keyboard:
        return "virtual_keyboard";
    case RoadLack::wtype_installed:
        return "wtype_installed";
    case RoadLack::uinput_access:
        return "uinput_access";
    case RoadLack::uinput_tool_installed:
        return "uinput_tool_installed";
    }
    return "";
}

std::string missing_road_advice(const DesktopSession & session, const InstalledCheck & installed) {
    if (!session.wayland && !session.x11)
        return "neither a Wayland nor an X11 display is available";
    if (!session.wayland)
        return "the X display offers no typing (XTEST) and xdotool is not installed";
    std::vector<std::string> lacks;
    for (auto lack : wayland_road_lacks(session, installed)) {
        switch (lack) {
        case RoadLack::virtual_keyboard:
            lacks.emplace_back(
                "the compositor does not offer the virtual-keyboard protocol that wtype needs");
            // The portal is another way to a keyboard, so its absence is mentioned only together
            // with the missing protocol. With both absent and /dev/uinput writable but no tool
            // installed, the advice has three parts joined by "; ".
            if (!session.remote_desktop_portal)
                lacks.emplace_back("the desktop portal offers no RemoteDesktop keyboard");
            break;
        case RoadLack::wtype_installed:
            lacks.emplace_back("install wtype");
            break;
        case RoadLack::uinput_access:
            lacks.emplace_back("ydotool and dotool need write access to /dev/uinput (for example membership "
                               "of the input group)");
            break;
        case RoadLack::uinput_tool_installed:
            lacks.emplace_back("install ydotool or dotool");
            break;
        }
    }
    return fmt::format("{}", fmt::join(lacks, "; "));
}

std::expected<std::vector<Road>, std::string>
typing_roads(settings::TypingTool tool, const DesktopSession & session, const InstalledCheck & installed) {
    std::vector<Road> roads;
    if (auto named = road_of(tool)) {
        // A named tool must be installed, or the call fails without falling back to other roads.
        // road_usable is not asked, so the user's choice leads the list even where the automatic
        // choice would leave it out.
        if (!installed(road_name(*named)))
            return std::unexpected(fmt::format("Typing tool '{}' is not installed", road_name(*named)));
        roads.push_back(*named);
    }
    // Skips the named road when it turns up again. If dotool is named and the automatic roads are
    // wtype and dotool, the result is dotool, wtype.
    for (auto road : auto_roads(session, installed))
        if (std::find(roads.begin(), roads.end(), road) == roads.end())
            roads.push_back(road);
    if (roads.empty())
        return std::unexpected(
            fmt::format("No typing tool works in this session: {}", missing_road_advice(session, installed)));
    return roads;
}

std::vector<std::string> available_typing_tools(const DesktopSession & session,
                                                const InstalledCheck & installed) {
    // "auto" is offered even when no tool is usable. Unlike a tool named in typing_roads, the
    // others must also pass the session checks.
    std::vector<std::string> tools{"auto"};
    for (auto road : named_tools) {
        if (road_usable(road, session, installed))
            tools.emplace_back(road_name(road));
    }
    return tools;
}

} // namespace sonvera::typing_tools
