/*
 * Checks how a session is described and summed up, using hand-filled environments and probes, so
 * these cases need no running desktop. The last test does call the real Wayland probe, but with a
 * display name that should not exist, to see its error.
 */
#include "desktop_session/probe.h"
#include "desktop_session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace ds = sonvera::desktop_session;

TEST(DesktopSession, CompositorAndOffersComeFromTheGlobals) {
    // Names GNOME for every case, though only one expects that compositor, which shows that the
    // globals decide. The empty second field is DISPLAY, hence no X11 below.
    const ds::SessionEnvironment wayland{"wayland-1", "", "wayland", "GNOME"};
    struct Case {
        const char * name;
        std::vector<std::string> globals;
        ds::Compositor compositor;
        bool virtual_keyboard;
        bool data_control;
        bool fake_input;
    } cases[] = {
        {"wlroots (the desktop's name does not decide)",
         {"wl_compositor", "zwlr_layer_shell_v1", "zwp_virtual_keyboard_manager_v1",
          "zwlr_data_control_manager_v1"},
         ds::Compositor::wlroots,
         true,
         true,
         false},
        {"KWin, which also offers wlroots protocols",
         {"wl_compositor", "zwlr_layer_shell_v1", "org_kde_kwin_fake_input", "org_kde_plasma_shell"},
         ds::Compositor::kde,
         false,
         false,
         true},
        {"Mutter",
         {"wl_compositor", "gtk_shell1", "zwp_primary_selection_device_manager_v1"},
         ds::Compositor::gnome,
         false,
         false,
         false},
        {"another", {"wl_compositor", "xdg_wm_base"}, ds::Compositor::other, false, false, false},
    };
    // Each case starts from a fresh probe, so no flag carries over; the case name in each message
    // tells which row failed.
    for (const auto & c : cases) {
        ds::SessionProbe probe;
        probe.wayland_connected = true;
        probe.wayland_globals = c.globals;
        const auto session = ds::describe_session(wayland, probe);
        EXPECT_TRUE(session.wayland) << c.name;
        EXPECT_FALSE(session.x11) << c.name;
        EXPECT_EQ(session.compositor, c.compositor) << c.name;
        EXPECT_EQ(session.virtual_keyboard, c.virtual_keyboard) << c.name;
        EXPECT_EQ(session.data_control, c.data_control) << c.name;
        EXPECT_EQ(session.kde_fake_input, c.fake_input) << c.name;
    }
}

TEST(DesktopSession, AWaylandDisplayThatDoesNotAnswerIsNoWaylandSession) {
    ds::SessionProbe probe; // not connected
    // The variables speak of Wayland, but only the probe's connection counts; ":0" is then enough
    // to make it an X11 session.
    const auto session = ds::describe_session({"wayland-9", ":0", "wayland", "sway"}, probe);
    EXPECT_FALSE(session.wayland);
    EXPECT_TRUE(session.x11);
    EXPECT_EQ(session.compositor, ds::Compositor::none);
    EXPECT_EQ(ds::session_summary(session), "X11 session, desktop 'sway', offers: nothing for typing");
}

TEST(DesktopSession, SummaryNamesWhatIsOffered) {
    ds::SessionProbe probe;
    probe.wayland_connected = true;
    // The zwlr_ prefix of the second global is what makes this wlroots; the first alone would give
    // `other`.
    probe.wayland_globals = {"zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"};
    probe.global_shortcuts_portal = true;
    const auto session = ds::describe_session({"wayland-1", ":1", "wayland", "sway"}, probe);
    // Pins the whole line, including the fixed order of the offers, which follows the checks in
    // session_summary and not the order of the globals.
    EXPECT_EQ(
        ds::session_summary(session),
        "Wayland session (wlroots compositor, with XWayland), desktop 'sway', offers: virtual keyboard, data "
        "control, GlobalShortcuts portal");
}

TEST(DesktopSession, NoDisplayToConnectTo) {
    // The connection itself fails, so the first of the probe's two messages is expected. The
    // ASSERT ends the test if there is a value, because error() may not be read then.
    auto globals = ds::wayland_globals("no-such-wayland-display-for-tests");
    ASSERT_FALSE(globals);
    EXPECT_EQ(globals.error(), "cannot connect to the Wayland display no-such-wayland-display-for-tests");
}
