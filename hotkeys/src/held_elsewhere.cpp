/*
 * Answers by trying: on a connection of its own it requests each of the hotkey's key grabs on the
 * root window of the display's default screen. The first refused grab gives true, and false means
 * that none was refused. Without a display name, a working connection or that screen there is no
 * answer.
 */
#include "hotkeys/held_elsewhere.h"

#include "x11_watch.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace hotkeys {
namespace {

struct ConnectionCloser {
    // Closing the connection also lets its grabs go.
    void operator()(xcb_connection_t * connection) const { xcb_disconnect(connection); }
};

} // namespace

std::optional<bool> held_by_another_client(const Hotkey & hotkey) {
    const char * display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::nullopt;
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(connect_x_display(&screen_number));
    auto * c = connection.get();
    if (xcb_connection_has_error(c))
        return std::nullopt;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The iterator starts at screen 0 and can only step forward; rem reaches 0 when the screen
    // number lies past the last screen.
    for (int i = 0; i < screen_number && roots.rem; ++i)
        xcb_screen_next(&roots);
    if (!roots.rem)
        return std::nullopt;
    const auto root = roots.data->root;
    for (const auto & grab : grabs_for(hotkey, read_masks(c))) {
        auto cookie = xcb_grab_key_checked(c, 0, root, grab.modifiers, grab.keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        // xcb sends requests without waiting, so this check is what brings the server's verdict.
        // The error record is malloc memory owned by the caller, hence free.
        if (xcb_generic_error_t * error = xcb_request_check(c, cookie)) {
            std::free(error);
            return true;
        }
    }
    return false;
}

} // namespace hotkeys
