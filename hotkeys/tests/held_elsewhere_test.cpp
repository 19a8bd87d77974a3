// Whether another client holds a hotkey, on a real X server where a second connection stands in for a
// window manager that grabbed its window-menu key.
#include "hotkeys/held_elsewhere.h"
#include "x_client.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace hotkeys {
namespace {

using namespace testing::keycodes;
constexpr std::uint16_t mod1 = XCB_MOD_MASK_1;

Hotkey parsed(const char * text) {
    auto hotkey = parse_hotkey(text);
    EXPECT_TRUE(hotkey) << text;
    return *hotkey;
}

TEST(HeldByAnotherClient, SeesAnotherClientsGrabAndLeavesNoneOfItsOwn) {
    EXPECT_EQ(held_by_another_client(parsed("option+space")), false);
    // Asked twice: the first probe let its grabs go.
    EXPECT_EQ(held_by_another_client(parsed("option+space")), false);

    xcb_connection_t * window_manager = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(window_manager));
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(window_manager)).data->root;
    ASSERT_EQ(
        xcb_request_check(window_manager, xcb_grab_key_checked(window_manager, 0, root, mod1, space,
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
        nullptr);
    EXPECT_EQ(held_by_another_client(parsed("option+space")), true);
    EXPECT_EQ(held_by_another_client(parsed("ctrl+option+space")), false);
    EXPECT_EQ(held_by_another_client(parsed("option+shift+space")), false);
    xcb_disconnect(window_manager);
    EXPECT_EQ(held_by_another_client(parsed("option+space")), false);
}

TEST(HeldByAnotherClient, NoDisplayNoAnswer) {
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(held_by_another_client(parsed("option+space")), std::nullopt);
    setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
} // namespace hotkeys
