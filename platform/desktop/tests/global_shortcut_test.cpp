// Key grabs on a real X server, pressed through XTest.
#include "desktop/global_shortcut.h"

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <unistd.h>

namespace {

class GlobalShortcut : public ::testing::Test {
protected:
    // The display must be open before a test runs, since display() and the key lookups depend on
    // it.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
    Display * display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

    // Presses in the given order and releases in reverse, as a hand does: Ctrl, Alt, k down, then
    // k, Alt, Ctrl up. The modifiers are thus held for both events of the key. The flush sends the
    // requests, which Xlib otherwise buffers.
    void tap(std::initializer_list<KeySym> keys) {
        for (auto key : keys)
            XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), True, 0);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), *it), False, 0);
        XFlush(display());
    }
    // Runs the loop for at least 200 ms, 40 rounds of 5 ms, because the events come back through
    // the X server. A fixed wait also serves the tests that expect nothing to arrive.
    void pump() {
        for (int i = 0; i < 40; ++i) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            usleep(5000);
        }
    }
};

TEST_F(GlobalShortcut, AcceleratorsNameModifiersAndOneKey) {
    auto chord = desktop::parse_accelerator("ctrl+shift+space");
    ASSERT_TRUE(chord) << chord.error();
    EXPECT_EQ(chord->modifiers, unsigned(ControlMask | ShiftMask));
    EXPECT_EQ(chord->keycode, XKeysymToKeycode(display(), XK_space));
    auto option = desktop::parse_accelerator("Option+Command+F5");
    ASSERT_TRUE(option) << option.error();
    EXPECT_EQ(option->modifiers, unsigned(Mod1Mask | Mod4Mask));
    // In turn: no key after the modifier, an unknown modifier, an unknown key, and an empty text.
    for (auto bad : {"ctrl+", "hyper+k", "ctrl+nosuchkey", ""})
        EXPECT_FALSE(desktop::parse_accelerator(bad)) << bad;
}

TEST_F(GlobalShortcut, AGrabbedChordReportsPressAndReleaseUntilRemoved) {
    desktop::KeyGrabs grabs;
    std::vector<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(grabs.add("ctrl+alt+k",
                          [&](const std::string & name, bool pressed) { seen.emplace_back(name, pressed); }));
    EXPECT_TRUE(grabs.has("ctrl+alt+k"));
    // A second grab under the same name is refused, and the exact list expected below shows that
    // the first still reports.
    EXPECT_FALSE(grabs.add("ctrl+alt+k", [](const std::string &, bool) {}));

    tap({XK_k}); // without the modifiers: not ours
    tap({XK_Control_L, XK_Alt_L, XK_k});
    pump();
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"ctrl+alt+k", true}, {"ctrl+alt+k", false}}));

    ASSERT_TRUE(grabs.remove("ctrl+alt+k"));
    seen.clear();
    tap({XK_Control_L, XK_Alt_L, XK_k});
    pump();
    EXPECT_TRUE(seen.empty());
}

TEST_F(GlobalShortcut, AReleaseAfterItsModifiersWentUpStillEndsThePress) {
    desktop::KeyGrabs grabs;
    std::vector<bool> seen;
    ASSERT_TRUE(grabs.add("ctrl+alt+k", [&](const std::string &, bool pressed) { seen.push_back(pressed); }));
    // The modifiers are also released first here, so k goes up with neither held. A release
    // matched by its modifiers would be missed, and the press would seem to last.
    for (auto key : {XK_Control_L, XK_Alt_L, XK_k})
        XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), True, 0);
    for (auto key : {XK_Control_L, XK_Alt_L, XK_k})
        XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), key), False, 0);
    XFlush(display());
    pump();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // The count must stay at two: once the press has ended, a lone k no longer belongs to the
    // chord.
    tap({XK_k}); // a plain release of the key after that is not ours
    pump();
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
