#pragma once
// What the tests inside a headless Mutter share: the application with the session it detects (and the
// portal's keyboard where the session offers it), one text output step, and the RemoteDesktop double.
#include "clipboard/app_ports.h"
#include "clipboard/text_output.h"
#include "portal_keyboard/road.h"

#include "desktop/entry_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace mutter_fixture {

using namespace sonvera;

inline void with_application(const std::function<void(desktop::App &)> & body) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    const auto session =
        app->manage(std::make_shared<desktop_session::DesktopSession>(desktop_session::detect_session()));
    if (session->remote_desktop_portal)
        app->manage(std::make_shared<portal_keyboard::RemoteDesktopRoad>(std::chrono::seconds(20)));
    std::thread worker;
    app->run([&] {
        worker = std::thread([&] {
            body(*app);
            app->quit();
        });
    });
    worker.join();
}

inline bool delivered(desktop::App & app, const settings::AppSettings & s, std::string text) {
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

// The double speaks the entry client's line protocol, so its driver serves here too.
struct RemoteDesktopDouble {
    test_desktop::EntryClient portal{PORTAL_DOUBLE, {"--remote-desktop"}};
    bool ready() {
        return portal.wait_for([](const nlohmann::json & r) { return r.contains("ready"); }).has_value();
    }
    // Gives the seat its keyboard, so that the entry gets the focus.
    bool wake() {
        portal.send("wake");
        return portal.wait_for([](const nlohmann::json & r) { return r.contains("awake"); }).has_value();
    }
};

} // namespace mutter_fixture
