/*
 * Drives a real X server from the tests, from both ends. FakeInput injects key and button events
 * through XTest, while ClientWindow takes the keyboard focus and collects the key events that
 * reach an ordinary client. Each opens its own connection, so input and reception meet only in the
 * server. Since X requests are asynchronous, the code makes round trips or polls with eventually()
 * before it relies on a result.
 */
#include "x_client.h"

#include "x11_watch.h"

#include <xcb/xtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char ** environ;

namespace hotkeys::testing {

namespace {
// XCB hands out replies, events and errors as malloc'd memory that the caller must free; a null
// reply is fine here, as unique_ptr then skips the deleter.
template <class T> std::unique_ptr<T, decltype(&std::free)> own(T * p) {
    return {p, &std::free};
}
} // namespace

ClientWindow::ClientWindow() {
    connection_ = connect_x_display(nullptr);
    auto * screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // Override-redirect: mapped at once, whatever the window manager is busy with under load.
    std::uint32_t values[] = {screen->white_pixel, 1,
                              XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                  XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // XCB reads the values in ascending order of the mask bits: background pixel,
    // override-redirect (the 1), event mask. A new attribute must go into the array at its bit's
    // place.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    // Mapping takes effect some time after the request, and the server refuses the focus to a
    // window that is not viewable, so this wait comes before the focus loop.
    bool viewable = eventually([&] {
        auto attributes = own(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window_), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    });
    if (xcb_connection_has_error(connection_) || !viewable)
        std::fprintf(stderr, "client window on %s: connection error %d, viewable %d\n",
                     std::getenv("DISPLAY"), xcb_connection_has_error(connection_), int(viewable));
    // The window manager may move the focus meanwhile: ask until it stays.
    eventually([&] {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        // Leaves a window manager 20 ms to take the focus away before asking who has it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return focused();
    });
}

ClientWindow::~ClientWindow() {
    xcb_destroy_window(connection_, window_);
    xcb_disconnect(connection_);
}

bool ClientWindow::focused() {
    auto focus = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return focus && focus->focus == window_;
}

std::vector<ClientKey> ClientWindow::keys() {
    // The server's output arrives in order, so once this reply is here, the events sent before it
    // are queued for the poll below.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); // a round trip
    while (auto * raw = xcb_poll_for_event(connection_)) {
        auto event = own(raw);
        // The top bit only marks events sent by another client with SendEvent; masking it off
        // leaves the type.
        auto type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            auto * key = reinterpret_cast<xcb_key_press_event_t *>(event.get());
            received_.push_back({key->detail, type == XCB_KEY_PRESS});
        }
    }
    // The list is never cleared, so each call returns everything since the window was created.
    return received_;
}

bool FakeInput::send() const {
    auto * c = connect_x_display(nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    bool ok = true;
    for (auto & step : steps_) {
        // The checked form with xcb_request_check waits for the server's verdict on each step.
        // After a failed step the rest are still sent, so a later key release is not lost.
        auto cookie =
            xcb_test_fake_input_checked(c, step.type, step.detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (auto error = own(xcb_request_check(c, cookie)))
            ok = false;
    }
    xcb_disconnect(c);
    return ok;
}

bool xdotool(std::initializer_list<std::string> arguments) {
    std::vector<std::string> words{"xdotool"};
    words.insert(words.end(), arguments);
    std::vector<char *> argv;
    for (auto & word : words)
        argv.push_back(word.data());
    // The pointers refer into words, which must not change from here on; exec-style calls need the
    // closing null.
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal counts as failed, like a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool eventually(const std::function<bool()> & done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try after the deadline, so the condition is tested at least once even with a limit
    // of zero.
    return done();
}

} // namespace hotkeys::testing
