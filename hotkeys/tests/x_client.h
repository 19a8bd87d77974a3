#pragma once
// Test helpers for a real X server: a client window that has the keyboard focus and records the key
// events it receives, and xdotool runs.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace hotkeys::testing {

// The keycodes of the test X server's default keymap that the tests press.
namespace keycodes {
inline constexpr std::uint8_t space = 65, letter_a = 38, caps_lock = 66, f7 = 73, f8 = 74;
inline constexpr std::uint8_t left_ctrl = 37, right_ctrl = 105, left_shift = 50, right_shift = 62;
inline constexpr std::uint8_t left_alt = 64, right_alt = 108, right_super = 134;
} // namespace keycodes

struct ClientKey {
    std::uint8_t keycode;
    bool pressed;
    friend bool operator==(const ClientKey &, const ClientKey &) = default;
};

class ClientWindow {
public:
    ClientWindow();
    ~ClientWindow();
    ClientWindow(const ClientWindow &) = delete;
    ClientWindow & operator=(const ClientWindow &) = delete;

    bool focused();
    // The key events received so far (waits for the X server to deliver what it has sent).
    std::vector<ClientKey> keys();

private:
    xcb_connection_t * connection_ = nullptr;
    xcb_window_t window_ = 0;
    std::vector<ClientKey> received_;
};

// Synthetic input by keycode and button through XTest, in order; returns once the server has it.
class FakeInput {
public:
    FakeInput & down(std::uint8_t keycode) { return add(2, keycode); }
    FakeInput & up(std::uint8_t keycode) { return add(3, keycode); }
    FakeInput & tap(std::uint8_t keycode) { return down(keycode).up(keycode); }
    FakeInput & click(std::uint8_t button) { return add(4, button).add(5, button); }
    bool send() const;

private:
    FakeInput & add(std::uint8_t type, std::uint8_t detail) {
        steps_.push_back({type, detail});
        return *this;
    }
    struct Step {
        std::uint8_t type;
        std::uint8_t detail;
    };
    std::vector<Step> steps_;
};

// Runs xdotool with these arguments and waits for it; false when it fails.
bool xdotool(std::initializer_list<std::string> arguments);

// Polls `done` until it holds, or gives up after a limit that only a machine under heavy load reaches.
bool eventually(const std::function<bool()> & done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace hotkeys::testing
