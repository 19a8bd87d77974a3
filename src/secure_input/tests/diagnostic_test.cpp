// The keyboard diagnostic counting real key events of the X server, typed by xdotool.
#include "secure_input/diagnostic.h"
#include "shortcut_test_app.h"
#include "x_client.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera;

TEST(KeyboardDiagnostic, ListeningTimeIsClamped) {
    using std::chrono::seconds;
    EXPECT_EQ(secure_input::diagnostic_duration(std::nullopt), seconds(10));
    for (auto [given, expected] :
         {std::pair{0u, 3}, {2u, 3}, {3u, 3}, {17u, 17}, {30u, 30}, {31u, 30}, {4000000000u, 30}})
        EXPECT_EQ(secure_input::diagnostic_duration(given), seconds(expected)) << given;
}

TEST(KeyboardDiagnostic, CountsTheKeysPressedByKindAndNamesTheHolder) {
    std::atomic<bool> on{false};
    secure_input::SecureInputProbe probe{
        [&] { return on.load(); },
        [] {
            return std::optional<secure_input::Holder>({4242, "loginwindow"});
        }};
    auto report = secure_input::run_keyboard_diagnostic_blocking(probe, std::chrono::seconds(3), [&] {
        EXPECT_TRUE(shortcut::testing::xdotool({"key", "a"}));
        // Shift by XTest itself: xdotool follows a modifier with one more release of its own.
        constexpr std::uint8_t left_shift = 50;
        EXPECT_TRUE(hotkeys::testing::FakeInput().tap(left_shift).send());
        EXPECT_TRUE(shortcut::testing::xdotool({"click", "2"}));
        on = true; // turned on during the listening time: asked again at the end
    });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->key_down, 1u);
    EXPECT_EQ(report->key_up, 1u);
    EXPECT_EQ(report->flags_changed, 2u);
    EXPECT_EQ(report->mouse, 2u);
    EXPECT_TRUE(report->secure_input_enabled);
    EXPECT_EQ(report->culprit_pid, 4242);
    EXPECT_EQ(report->culprit_name, "loginwindow");
    EXPECT_GE(report->duration_ms, 3000u);
    EXPECT_LT(report->duration_ms, 3000u + 2000u);
}

} // namespace
