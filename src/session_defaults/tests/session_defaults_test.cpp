// The defaults a fresh installation gets on the desktops we know, from what each session offers.
#include "session_defaults/session_defaults.h"

#include "settings/defaults.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace sonvera;
using desktop_session::Compositor;
using desktop_session::DesktopSession;
using settings::OverlayStyle;
using settings::PasteMethod;

// Both display flags are set, as on a Wayland session with XWayland running. layer_shell keeps the
// overlay at its default; wlroots alone does not choose direct typing, since road_usable must
// accept wtype too.
DesktopSession sway() {
    DesktopSession s;
    s.wayland = s.x11 = true;
    s.compositor = Compositor::wlroots;
    s.virtual_keyboard = s.data_control = s.layer_shell = true;
    s.global_shortcuts_portal = true;
    return s;
}
DesktopSession mutter() {
    DesktopSession s;
    s.wayland = s.x11 = true;
    s.compositor = Compositor::gnome;
    s.remote_desktop_portal = s.global_shortcuts_portal = true;
    return s;
}
// Differs from mutter() in having a layer surface, so the overlay stays while the paste method and
// both shortcuts still change.
DesktopSession kwin() {
    DesktopSession s;
    s.wayland = s.x11 = true;
    s.compositor = Compositor::kde;
    s.layer_shell = s.kde_fake_input = true;
    return s;
}
// The one session here without wayland set, and so the only one for which choose_session_defaults
// consults the key-grab callback.
DesktopSession x11() {
    DesktopSession s;
    s.x11 = true;
    return s;
}

struct Case {
    const char * name;
    DesktopSession session;
    std::set<std::string> installed;
    std::set<std::string> held; // combinations another X client holds
    // An empty optional here or in paste expects no choice at all, which leaves the built-in
    // default standing.
    std::optional<OverlayStyle> overlay;
    std::optional<PasteMethod> paste;
    std::vector<std::pair<std::string, std::string>> bindings;
};

// The order matters: the vectors are compared element by element, and the chosen bindings follow
// the order of shortcut_defaults.
const std::vector<std::pair<std::string, std::string>> stand_ins{
    {"transcribe", "ctrl+option+space"}, {"transcribe_with_post_process", "ctrl+option+shift+space"}};

TEST(SessionDefaults, EachDesktopKeepsWhatItServesAndGetsAStandInForTheRest) {
    const std::vector<Case> cases{
        {"Sway: typing, the layer-surface overlay, Alt+Space",
         sway(),
         {"wtype"},
         {},
         {},
         PasteMethod::direct,
         {}},
        {"Sway without wtype keeps the chord", sway(), {}, {}, {}, {}, {}},
        {"Mutter: no overlay, Shift+Insert, Ctrl+Alt+Space",
         mutter(),
         {"wtype"},
         {},
         OverlayStyle::none,
         PasteMethod::shift_insert,
         stand_ins},
        {"KWin: its layer surface, Shift+Insert, not KRunner's key",
         kwin(),
         {},
         {},
         {},
         PasteMethod::shift_insert,
         stand_ins},
        {"X11 window manager holding Alt+Space",
         x11(),
         {},
         {"option+space", "option+shift+space"},
         {},
         {},
         stand_ins},
        {"X11 window manager holding only Alt+Space",
         x11(),
         {},
         {"option+space"},
         {},
         {},
         {{"transcribe", "ctrl+option+space"}}},
        {"X11 window manager leaving Alt+Space free", x11(), {}, {}, {}, {}, {}},
        {"X11 with the stand-in held too", x11(), {}, {"option+space", "ctrl+option+space"}, {}, {}, {}},
    };
    for (const auto & c : cases) {
        const auto installed = [&](std::string_view name) { return c.installed.contains(std::string(name)); };
        // Combinations arrive in the spelling of the settings, so the held sets must say
        // "option+space", not "Alt+Space".
        const auto held = [&](std::string_view keys) -> std::optional<bool> {
            return c.held.contains(std::string(keys));
        };
        const auto chosen = session_defaults::choose_session_defaults(c.session, installed, held);
        EXPECT_EQ(chosen.overlay_style, c.overlay) << c.name;
        EXPECT_EQ(chosen.paste_method, c.paste) << c.name;
        EXPECT_EQ(chosen.bindings, c.bindings) << c.name;
        // Every change is said, with its reason.
        EXPECT_EQ(chosen.choices.size(), c.bindings.size() + (c.overlay ? 1u : 0u) + (c.paste ? 1u : 0u))
            << c.name;
        // notice_body puts the reason after a colon, so an empty one would leave the user a
        // sentence without its explanation.
        for (const auto & choice : chosen.choices)
            EXPECT_FALSE(choice.reason.empty()) << c.name << ": " << choice.setting;
    }
}

TEST(SessionDefaults, WaylandSessionsAreNotJudgedByXWaylandsGrabs) {
    // XWayland's key grabs know nothing of the compositor's bindings.
    int asked = 0;
    const auto held = [&](std::string_view) -> std::optional<bool> {
        ++asked;
        return true;
    };
    const auto chosen = session_defaults::choose_session_defaults(
        sway(), [](std::string_view) { return true; }, held);
    EXPECT_TRUE(chosen.bindings.empty());
    EXPECT_EQ(asked, 0);
}

TEST(SessionDefaults, AppliedToAFreshRecord) {
    auto record = settings::default_settings(std::vector<std::string>{"en"});
    const auto held = [](std::string_view keys) -> std::optional<bool> { return keys == "option+space"; };
    const auto chosen = session_defaults::choose_session_defaults(
        mutter(), [](std::string_view) { return false; }, held);
    session_defaults::apply_session_defaults(record, chosen);
    EXPECT_EQ(record.overlay_style, OverlayStyle::none);
    EXPECT_EQ(record.paste_method, PasteMethod::shift_insert);
    EXPECT_EQ(record.bindings.at("transcribe").current_binding, "ctrl+option+space");
    EXPECT_EQ(record.bindings.at("transcribe").default_binding, "ctrl+option+space");
    // The cancel shortcut has no entry in shortcut_defaults, so applying the choices must leave it
    // as it was.
    EXPECT_EQ(record.bindings.at("cancel").current_binding, "escape");
}

TEST(SessionDefaults, KeysAsALinuxKeyboardNamesThem) {
    EXPECT_EQ(session_defaults::key_text("ctrl+option+space"), "Ctrl+Alt+Space");
    EXPECT_EQ(session_defaults::key_text("option+shift+space"), "Alt+Shift+Space");
    // "command" is translated by name, whereas "f5" takes the general path that raises only the
    // first character.
    EXPECT_EQ(session_defaults::key_text("command+f5"), "Super+F5");
}

} // namespace
