// The text output step inside a headless Mutter with a Wayland-native GTK entry. Mutter offers neither
// the virtual-keyboard nor the data-control protocol: "auto" never picks wtype there, and without a
// writable /dev/uinput the step fails with a message saying what is missing.
#include "clipboard/app_ports.h"
#include "clipboard/typing_roads.h"
#include "typing_tools/choice.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace sonvera;
using settings::PasteMethod;

void with_application(const std::function<void(desktop::App &)> & body) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    app->manage(std::make_shared<desktop_session::DesktopSession>(desktop_session::detect_session()));
    std::thread worker;
    app->run([&] {
        worker = std::thread([&] {
            body(*app);
            app->quit();
        });
    });
    worker.join();
}

bool delivered(desktop::App & app, const settings::AppSettings & s, std::string text) {
    auto typed = std::make_shared<bool>(false);
    clipboard::PasteReporting reporting;
    reporting.emit_transcription_complete = [typed](clipboard::PasteOutcome o, std::uint64_t, auto) {
        *typed = o == clipboard::PasteOutcome::typed;
    };
    auto ports = clipboard::text_output_ports(app, reporting);
    ports.get_settings = [s] { return std::expected<settings::AppSettings, std::string>(s); };
    clipboard::paste_on_main_thread(clipboard::PasteJob{std::move(text), clipboard::Clock::now(),
                                                        clipboard::Clock::now(), 0, nullptr, 0, 0},
                                    ports);
    return *typed;
}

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

} // namespace
