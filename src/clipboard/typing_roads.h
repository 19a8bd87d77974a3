#pragma once
// The text output through the typing tools: direct typing down the roads the typing tool setting
// allows, and, on Wayland, the paste through the session's clipboard (wl-clipboard, or XWayland's on GNOME)
// with the chord sent the same way.

#include "clipboard/run_input.h"
#include "desktop_session/session.h"
#include "input/input_simulator_state.h"
#include "input/main_dispatch.h"
#include "portal_keyboard/road.h"
#include "settings/records.h"
#include "typing_tools/choice.h"

#include <chrono>
#include <memory>
#include <string>

namespace sonvera::clipboard {

struct TypingRoadPorts {
    const desktop_session::DesktopSession & session;
    typing_tools::InstalledCheck installed;
    input::MainDispatch run_on_main;
    input::InputStateLookup input_state;
    // After the chord, how long the previous clipboard waits before it comes back.
    std::chrono::milliseconds restore_wait{300};
    // The desktop portal's keyboard, where the session offers it.
    std::shared_ptr<portal_keyboard::RemoteDesktopRoad> remote_desktop{};
};

// Whether direct typing leaves our own X11 typing: on Wayland, or when a named tool is set.
bool types_through_tools(const desktop_session::DesktopSession & session, const settings::AppSettings & s);

// On Wayland it also sends the auto-submit key through the tools and copies to the Wayland clipboard.
Result type_through_tools(const TypingRoadPorts & ports, const settings::AppSettings & s,
                          const std::string & text);

// The paste chord methods on Wayland, with the auto-submit key and the clipboard handling setting:
// "dont_modify" puts the previous text back (or clears the clipboard when it held none),
// "copy_to_clipboard" leaves the text there.
Result wayland_clipboard_paste(const TypingRoadPorts & ports, const settings::AppSettings & s,
                               const std::string & text);

} // namespace sonvera::clipboard
