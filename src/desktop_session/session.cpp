/*
 * Works out what the desktop session is and what it offers to a background program. Detection
 * reads the environment, asks the compositor, then the portal, then the device file, and collects
 * the answers in a probe. A separate step, which asks nothing itself, turns environment and probe
 * into the session description, so it can be run on invented values. The remaining functions only
 * read that description, to word the log line and to choose the way for shortcuts.
 */
#include "desktop_session/session.h"

#include "desktop_session/probe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

namespace sonvera::desktop_session {
namespace {

// getenv gives null for an unset variable, which no std::string can be made from; unset and empty
// look the same to callers.
std::string variable(const char * name) {
    const char * value = std::getenv(name);
    return value ? value : "";
}

bool has(const std::vector<std::string> & globals, std::string_view name) {
    return std::find(globals.begin(), globals.end(), name) != globals.end();
}

bool any_starts_with(const std::vector<std::string> & globals, std::string_view prefix) {
    return std::any_of(globals.begin(), globals.end(),
                       [&](const std::string & g) { return g.starts_with(prefix); });
}

// The first match wins: a list with both zwlr_layer_shell_v1 and org_kde_plasma_shell is KDE. An
// empty list gives `other`; `none` is left to sessions without a Wayland connection.
Compositor classify(const std::vector<std::string> & globals) {
    // KWin also offers some wlroots protocols, so its own globals decide first; Sway offers KDE's
    // decoration protocol, so only the Plasma shell and the fake input count as KDE.
    if (has(globals, "org_kde_plasma_shell") || has(globals, "org_kde_kwin_fake_input"))
        return Compositor::kde;
    if (any_starts_with(globals, "zwlr_"))
        return Compositor::wlroots;
    if (has(globals, "gtk_shell1"))
        return Compositor::gnome;
    return Compositor::other;
}

} // namespace

SessionEnvironment read_session_environment() {
    return {variable("WAYLAND_DISPLAY"), variable("DISPLAY"), variable("XDG_SESSION_TYPE"),
            variable("XDG_CURRENT_DESKTOP")};
}

DesktopSession describe_session(const SessionEnvironment & environment, const SessionProbe & probe) {
    DesktopSession session;
    session.wayland = probe.wayland_connected;
    // Judged by the variable alone; no X connection is tried.
    session.x11 = !environment.x11_display.empty();
    session.current_desktop = environment.current_desktop;
    // Without a connection the compositor stays `none` and the flags drawn from globals stay
    // false, whatever the probe's list holds.
    if (session.wayland) {
        const auto & globals = probe.wayland_globals;
        session.compositor = classify(globals);
        session.virtual_keyboard = has(globals, "zwp_virtual_keyboard_manager_v1");
        session.data_control = has(globals, "zwlr_data_control_manager_v1");
        session.kde_fake_input = has(globals, "org_kde_kwin_fake_input");
        session.layer_shell = has(globals, "zwlr_layer_shell_v1");
    }
    session.remote_desktop_portal = probe.remote_desktop_portal;
    session.global_shortcuts_portal = probe.global_shortcuts_portal;
    session.uinput_writable = probe.uinput_writable;
    return session;
}

DesktopSession detect_session() {
    const auto environment = read_session_environment();
    SessionProbe probe;
    // XDG_SESSION_TYPE=wayland without WAYLAND_DISPLAY names the default socket.
    std::string display = environment.wayland_display;
    // An empty name with any other session type leaves `display` empty, and no connection is
    // tried.
    if (display.empty() && environment.session_type == "wayland")
        display = "wayland-0";
    if (!display.empty()) {
        // The error text is dropped here: a display that fails to answer just leaves the session
        // without Wayland.
        if (auto globals = wayland_globals(display)) {
            probe.wayland_connected = true;
            probe.wayland_globals = std::move(*globals);
        }
    }
    // The portal roads serve Wayland sessions; an X11 session is not kept waiting for a portal to start.
    if (probe.wayland_connected) {
        const auto portal = portal_interfaces();
        probe.remote_desktop_portal = portal.remote_desktop;
        probe.global_shortcuts_portal = portal.global_shortcuts;
    }
    // Asked for every session, since the device file does not depend on a display server.
    probe.uinput_writable = uinput_writable();
    return describe_session(environment, probe);
}

const char * compositor_name(Compositor compositor) {
    switch (compositor) {
    case Compositor::none:
        return "none";
    case Compositor::wlroots:
        return "wlroots";
    case Compositor::kde:
        return "KDE";
    case Compositor::gnome:
        return "GNOME";
    case Compositor::other:
        return "other";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new enumerator lacks a name.
    return "other";
}

// Wayland is tested first, so a session with both displays is a Wayland one "with XWayland". For
// example: "Wayland session (KDE compositor), desktop 'KDE', offers: KDE fake input". The layer
// shell is not listed.
std::string session_summary(const DesktopSession & session) {
    std::string kind;
    if (session.wayland)
        kind = fmt::format("Wayland session ({} compositor{})", compositor_name(session.compositor),
                           session.x11 ? ", with XWayland" : "");
    else if (session.x11)
        kind = "X11 session";
    else
        kind = "no graphical session";
    std::vector<std::string> offers;
    if (session.virtual_keyboard)
        offers.emplace_back("virtual keyboard");
    if (session.data_control)
        offers.emplace_back("data control");
    if (session.kde_fake_input)
        offers.emplace_back("KDE fake input");
    if (session.remote_desktop_portal)
        offers.emplace_back("RemoteDesktop portal");
    if (session.global_shortcuts_portal)
        offers.emplace_back("GlobalShortcuts portal");
    if (session.uinput_writable)
        offers.emplace_back("writable /dev/uinput");
    return fmt::format("{}, desktop '{}', offers: {}", kind, session.current_desktop,
                       offers.empty() ? std::string("nothing for typing")
                                      : fmt::format("{}", fmt::join(offers, ", ")));
}

// Both conditions matter: describe_session copies the portal flag from the probe even when no
// Wayland display answered.
bool shortcuts_through_portal(const DesktopSession & session) {
    return session.wayland && session.global_shortcuts_portal;
}

} // namespace sonvera::desktop_session
