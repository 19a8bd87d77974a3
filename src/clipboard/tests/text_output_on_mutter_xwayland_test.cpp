// The paste on GNOME inside a headless Mutter that runs XWayland, into a Wayland-native GTK entry:
// Mutter offers no data-control protocol, so the text goes on XWayland's CLIPBOARD, which Mutter hands
// to Wayland clients, and the paste chord goes through the desktop portal's keyboard (a double
// forwarding to Mutter's own remote-desktop service).
#include "clipboard/typing_roads.h"
#include "typing_tools/xwayland_clipboard.h"

#include "desktop/entry_client.h"
#include "mutter_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera;
using mutter_fixture::delivered;
using mutter_fixture::RemoteDesktopDouble;
using mutter_fixture::with_application;
using settings::ClipboardHandling;
using test_desktop::command_output;

std::optional<std::string> x_clipboard() {
    return command_output({"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"});
}

bool set_x_clipboard(const std::string & text) {
    return command_output({"xclip", "-selection", "clipboard", "-in"}, text, false).has_value();
}

TEST(OnMutterWithXWayland, ThePasteGoesThroughXWaylandsClipboardAndThePortalsKeyboard) {
    RemoteDesktopDouble double_;
    ASSERT_TRUE(double_.ready());
    const auto session = desktop_session::detect_session();
    ASSERT_TRUE(session.wayland && session.x11 && !session.data_control);
    ASSERT_STREQ(typing_tools::session_clipboard(session, typing_tools::installed_on_path()).name,
                 "XWayland");

    test_desktop::EntryClient client;
    ASSERT_TRUE(double_.wake());
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        settings::AppSettings s;
        s.paste_method = settings::PasteMethod::ctrl_v;

        // The previous text comes back.
        ASSERT_TRUE(set_x_clipboard("what was there"));
        s.clipboard_handling = ClipboardHandling::dont_modify;
        const std::string text = "Grüße, 5 € \u263a";
        EXPECT_TRUE(delivered(app, s, text));
        EXPECT_EQ(client.settled_text(), text);
        EXPECT_EQ(x_clipboard(), "what was there");

        // The text stays on the clipboard when the setting says so.
        client.clear();
        s.clipboard_handling = ClipboardHandling::copy_to_clipboard;
        EXPECT_TRUE(delivered(app, s, "kept here"));
        EXPECT_EQ(client.settled_text(), "kept here");
        EXPECT_EQ(x_clipboard(), "kept here");
    });
    // Nothing took the focus from the entry (wl-copy needs a window of its own to reach the clipboard).
    for (const auto & report : client.reports())
        EXPECT_FALSE(report.contains("focus_lost")) << report.dump();
}

} // namespace
