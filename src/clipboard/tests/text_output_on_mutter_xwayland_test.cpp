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

// Shift+Insert, the chord chosen for GNOME, pastes into an entry as Ctrl+V does; terminals paste the
// primary selection on it, which holds the text too.
TEST(OnMutterWithXWayland, ShiftInsertPastesAndPutsTheTextOnThePrimarySelectionToo) {
    RemoteDesktopDouble double_;
    ASSERT_TRUE(double_.ready());
    test_desktop::EntryClient client;
    ASSERT_TRUE(double_.wake());
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        settings::AppSettings s;
        s.paste_method = settings::PasteMethod::shift_insert;
        EXPECT_TRUE(delivered(app, s, "Grüße aus Köln"));
        EXPECT_EQ(client.settled_text(), "Grüße aus Köln");
        EXPECT_EQ(command_output({"xclip", "-selection", "primary", "-out", "-target", "UTF8_STRING"}),
                  "Grüße aus Köln");
    });
}

// Typing through the portal has no key for a letter outside the layout: the step fails, says so to the
// user and leaves the text on the clipboard the session pastes from, typing none of it.
TEST(OnMutterWithXWayland, ARefusedCharacterIsToldAndTheTextIsOnTheClipboard) {
    RemoteDesktopDouble double_;
    ASSERT_TRUE(double_.ready());
    const auto session = desktop_session::detect_session();
    if (session.uinput_writable)
        GTEST_SKIP() << "/dev/uinput is writable here: dotool or ydotool would type the text";
    test_desktop::EntryClient client;
    ASSERT_TRUE(double_.wake());
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        auto told = std::make_shared<std::vector<std::string>>();
        auto outcome = std::make_shared<std::optional<clipboard::PasteOutcome>>();
        clipboard::PasteReporting reporting;
        reporting.emit_transcription_complete = [outcome](clipboard::PasteOutcome o, std::uint64_t, auto) {
            *outcome = o;
        };
        auto ports = clipboard::text_output_ports(app, reporting);
        settings::AppSettings s;
        s.paste_method = settings::PasteMethod::direct;
        ports.get_settings = [s] { return std::expected<settings::AppSettings, std::string>(s); };
        ports.report_not_arrived = [told](const std::string & reason) { told->push_back(reason); };
        clipboard::paste_on_main_thread(clipboard::PasteJob{"Ein Gruß für dich", clipboard::Clock::now(),
                                                            clipboard::Clock::now(), 0, nullptr, 0, 0},
                                        ports);
        EXPECT_EQ(*outcome, clipboard::PasteOutcome::failed);
        ASSERT_EQ(told->size(), 1u);
        EXPECT_NE(told->front().find("no key for '\u00df'"), std::string::npos) << told->front();
        EXPECT_EQ(x_clipboard(), "Ein Gruß für dich");
        EXPECT_EQ(client.settled_text(), "");
    });
}

} // namespace
