#pragma once
// What kind of desktop session the application runs in: Wayland, X11 or both (XWayland), which
// compositor, and what that compositor really offers to a background program: the Wayland globals it
// advertises, the desktop portal's interfaces on the session bus, and write access to /dev/uinput.

#include <string>
#include <vector>

namespace sonvera::desktop_session {

// The compositor family, judged from the globals it advertises; the desktop's name only breaks ties.
enum class Compositor { none, wlroots, kde, gnome, other };

// The variables the session is read from.
struct SessionEnvironment {
    std::string wayland_display; // WAYLAND_DISPLAY
    std::string x11_display;     // DISPLAY
    std::string session_type;    // XDG_SESSION_TYPE
    std::string current_desktop; // XDG_CURRENT_DESKTOP
};

// What was found by asking the session itself.
struct SessionProbe {
    bool wayland_connected = false; // the Wayland display answered
    std::vector<std::string> wayland_globals;
    bool remote_desktop_portal = false;
    bool global_shortcuts_portal = false;
    bool uinput_writable = false;
};

struct DesktopSession {
    bool wayland = false; // a Wayland compositor answered
    bool x11 = false;     // an X display is named (on Wayland: XWayland)
    std::string current_desktop;
    Compositor compositor = Compositor::none;
    bool virtual_keyboard = false; // zwp_virtual_keyboard_manager_v1: wtype
    bool data_control = false;     // zwlr_data_control_manager_v1: wl-copy without a window
    bool kde_fake_input = false;   // org_kde_kwin_fake_input: kwtype
    bool layer_shell = false;      // zwlr_layer_shell_v1: an overlay that never takes the keyboard
    bool remote_desktop_portal = false;
    bool global_shortcuts_portal = false;
    bool uinput_writable = false; // dotool, ydotool
};

SessionEnvironment read_session_environment();

// The session from its variables and what the probe found.
DesktopSession describe_session(const SessionEnvironment & environment, const SessionProbe & probe);

// Reads the variables and asks the compositor, the session bus and /dev/uinput.
DesktopSession detect_session();

const char * compositor_name(Compositor compositor);

// Whether the shortcuts go through the desktop portal: key grabs would see keys only while one of
// XWayland's windows has the focus.
bool shortcuts_through_portal(const DesktopSession & session);

// One line for the log: "Wayland session (wlroots, desktop 'sway'; XWayland), offers: ...".
std::string session_summary(const DesktopSession & session);

} // namespace sonvera::desktop_session
