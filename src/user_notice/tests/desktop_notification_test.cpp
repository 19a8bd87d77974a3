// The desktop notification against a notification server double on a private session bus, and the
// answer when no server is there.
#include "user_notice/desktop_notification.h"

#include "desktop/entry_client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using sonvera::user_notice::send_desktop_notification;
using sonvera::user_notice::UserNotice;
using Server = test_desktop::EntryClient;

// Runs the main loop until the server's answer came.
std::optional<bool> answer_of(const UserNotice & notice) {
    // Stays empty if no answer comes in time, which equals neither true nor false and so fails the
    // comparison in the test.
    std::optional<bool> answer;
    send_desktop_notification(notice, [&](bool delivered) { answer = delivered; });
    // Longer than the 5000 ms limit of the call itself, so a call that times out still arrives as
    // false.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The iteration does not block; the loop sleeps 10 ms only when nothing was dispatched, which
    // keeps it from spinning.
    while (!answer && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(10ms), true);
    return answer;
}

// No double is started here, so the failed call has to come back as an explicit false.
TEST(DesktopNotification, NoServerIsNoDelivery) {
    EXPECT_EQ(answer_of({UserNotice::Level::error, "Nothing arrived", "x"}), false);
}

TEST(DesktopNotification, TheServerGetsTitleBodyAndUrgency) {
    Server server(NOTIFICATION_DOUBLE, {});
    // Sending before the double reports ready could fail for want of a server.
    ASSERT_TRUE(server.wait_for([](const nlohmann::json & r) { return r.contains("ready"); }));
    EXPECT_EQ(answer_of({UserNotice::Level::error, "Nothing arrived", "The text is on the clipboard: é ß"}),
              true);
    EXPECT_EQ(answer_of({UserNotice::Level::info, "Chosen for this desktop", "Ctrl+Alt+Space"}), true);
    // The first report belongs to the error notice, which must carry urgency 2.
    auto first = server.wait_for([](const nlohmann::json & r) { return r.contains("notified"); });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["notified"],
              nlohmann::json::parse(R"({"app_name":"Sonvera","summary":"Nothing arrived",
                                        "body":"The text is on the clipboard: é ß","urgency":2})"));
    // Gathers the notifications in the order they were reported. Exactly two shows that neither
    // notice was lost or sent twice, and the second, an information, must have urgency 1.
    std::vector<nlohmann::json> notified;
    for (const auto & r : server.reports())
        if (r.contains("notified"))
            notified.push_back(r["notified"]);
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[1]["urgency"], 1);
}

// Both sides are parsed, so key order does not matter, while the quotes in the body check the
// escaping.
TEST(UserNoticePayload, CarriesLevelTitleAndBody) {
    EXPECT_EQ(nlohmann::json::parse(
                  sonvera::user_notice::user_notice_json({UserNotice::Level::info, "Chosen", "a \"b\""})),
              nlohmann::json::parse(R"({"level":"info","title":"Chosen","body":"a \"b\""})"));
}

} // namespace
