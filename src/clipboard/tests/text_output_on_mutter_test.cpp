// The text output step inside a headless Mutter with a Wayland-native GTK entry. Mutter offers neither
// the virtual-keyboard nor the data-control protocol: "auto" never picks wtype there; with the desktop
// portal's RemoteDesktop interface (a double forwarding to Mutter's own remote-desktop service) it types
// through the portal's keyboard, and without it nor a writable /dev/uinput the step fails with a
// message saying what is missing.
#include "clipboard/app_ports.h"
#include "clipboard/typing_roads.h"
#include "typing_tools/choice.h"

#include "desktop/entry_client.h"
#include "mutter_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace sonvera;
using mutter_fixture::delivered;
using mutter_fixture::RemoteDesktopDouble;
using mutter_fixture::with_application;
using settings::PasteMethod;

TEST(OnMutter, TheSessionIsGnomeWithoutTheWlrootsProtocols) {
    const auto session = desktop_session::detect_session();
    EXPECT_TRUE(session.wayland);
    EXPECT_EQ(session.compositor, desktop_session::Compositor::gnome);
    EXPECT_FALSE(session.virtual_keyboard);
    EXPECT_FALSE(session.data_control);
    const auto roads =
        typing_tools::typing_roads(settings::TypingTool::auto_, session, typing_tools::installed_on_path());
    if (roads) {
        for (auto road : *roads)
            EXPECT_NE(road, typing_tools::Road::wtype);
    }
    EXPECT_EQ(typing_tools::available_typing_tools(session, typing_tools::installed_on_path())[0], "auto");
}

TEST(OnMutter, WithoutARoadTheStepFailsNamingWhatIsMissing) {
    const auto session = desktop_session::detect_session();
    if (session.uinput_writable)
        GTEST_SKIP() << "/dev/uinput is writable here: ydotool or dotool would be a road";
    // A headless Mutter's seat has no keyboard, so the entry never gets the focus; its answer shows it is up.
    test_desktop::EntryClient client;
    ASSERT_EQ(client.text(), "");
    with_application([&](desktop::App & app) {
        for (auto method : {PasteMethod::direct, PasteMethod::ctrl_v}) {
            settings::AppSettings s;
            s.paste_method = method;
            EXPECT_FALSE(delivered(app, s, "not typed")) << settings::debug_name(method);
        }
        clipboard::TypingRoadPorts ports{
            *app.state<desktop_session::DesktopSession>(), typing_tools::installed_on_path(), {}, {}};
        settings::AppSettings s;
        s.paste_method = PasteMethod::direct;
        auto typed = clipboard::type_through_tools(ports, s, "not typed");
        ASSERT_FALSE(typed);
        EXPECT_NE(typed.error().find("virtual-keyboard protocol"), std::string::npos) << typed.error();
        EXPECT_NE(typed.error().find("/dev/uinput"), std::string::npos) << typed.error();

        // wtype chosen by name is tried, and its own complaint is the message.
        s.typing_tool = settings::TypingTool::wtype;
        typed = clipboard::type_through_tools(ports, s, "not typed");
        ASSERT_FALSE(typed);
        EXPECT_NE(typed.error().find("Compositor does not support the virtual keyboard protocol"),
                  std::string::npos)
            << typed.error();
    });
    EXPECT_EQ(client.settled_text(), "");
}

TEST(OnMutterWithThePortal, AutoTypesThroughTheRemoteDesktopKeyboard) {
    RemoteDesktopDouble double_;
    ASSERT_TRUE(double_.ready());
    const auto session = desktop_session::detect_session();
    ASSERT_TRUE(session.remote_desktop_portal);
    auto roads =
        typing_tools::typing_roads(settings::TypingTool::auto_, session, typing_tools::installed_on_path());
    ASSERT_TRUE(roads) << roads.error();
    EXPECT_EQ(roads->front(), typing_tools::Road::remote_desktop);

    test_desktop::EntryClient client;
    ASSERT_TRUE(double_.wake());
    ASSERT_TRUE(client.wait_focused());
    with_application([&](desktop::App & app) {
        settings::AppSettings s;
        s.paste_method = PasteMethod::direct;
        // Shifted and unshifted keys of the us layout, a line break, and the euro sign, which the us
        // layout has no key for.
        for (std::string text :
             {std::string("Hello, World! (a+b)*2 = \"x\"; 100% ~/path_1"), std::string("Preis: 5€")}) {
            client.clear();
            EXPECT_TRUE(delivered(app, s, text)) << text;
            EXPECT_EQ(client.settled_text(), text);
        }

        // The compositor would drop a character its layout has no key for: the step refuses the text
        // and types none of it.
        if (desktop_session::detect_session().uinput_writable)
            return;
        client.clear();
        clipboard::TypingRoadPorts ports{
            *app.state<desktop_session::DesktopSession>(), typing_tools::installed_on_path(), {}, {}};
        ports.remote_desktop = app.state<portal_keyboard::RemoteDesktopRoad>();
        auto typed = clipboard::type_through_tools(ports, s, "caf\u00e9 au lait");
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), "Typing failed: the keyboard layout has no key for '\u00e9': use a paste "
                                 "method for this text");
        EXPECT_EQ(client.settled_text(), "");
    });
    // The session was opened once, for both texts.
    std::size_t started = 0;
    for (const auto & report : double_.portal.reports())
        started += report.contains("started");
    EXPECT_EQ(started, 1u);
}

TEST(OnMutterWithThePortal, ARefusedKeyboardIsTheStepsError) {
    // The double first: the session probe asks the portal, and before the double owns its name the bus
    // would start the desktop's own portal in its place.
    RemoteDesktopDouble double_;
    ASSERT_TRUE(double_.ready());
    if (desktop_session::detect_session().uinput_writable)
        GTEST_SKIP() << "/dev/uinput is writable here: ydotool or dotool would be a road";
    double_.portal.send("refuse");
    ASSERT_TRUE(double_.portal.wait_for([](const nlohmann::json & r) { return r.contains("refusing"); }));
    with_application([&](desktop::App & app) {
        clipboard::TypingRoadPorts ports{
            *app.state<desktop_session::DesktopSession>(), typing_tools::installed_on_path(), {}, {}};
        ports.remote_desktop = app.state<portal_keyboard::RemoteDesktopRoad>();
        ASSERT_TRUE(ports.remote_desktop);
        settings::AppSettings s;
        s.paste_method = PasteMethod::direct;
        auto typed = clipboard::type_through_tools(ports, s, "not typed");
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(),
                  "Typing failed: The desktop portal refused the keyboard (cancelled by the user)");
        // The refusal is not kept: the next step asks again, and the desktop now agrees.
        EXPECT_TRUE(clipboard::type_through_tools(ports, s, "x"));
    });
}

} // namespace
