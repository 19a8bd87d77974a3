#pragma once
// The listener thread's side of the X server: one private XCB connection with raw key and button
// events selected on the root window, and the passive key grabs of the blocked hotkeys.

#include "hotkeys/key_event_listener.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct xcb_connection_t;

namespace hotkeys {

// xcb_connect for any thread: connecting reads the X authority file name through a static buffer of
// libXau, so connections of this process are made one at a time.
xcb_connection_t * connect_x_display(int * screen_number);

struct X11Masks {
    std::uint16_t alt = 0x08;      // Mod1
    std::uint16_t super = 0x40;    // Mod4
    std::uint16_t num_lock = 0x10; // Mod2
};

// Which modifier bits Alt, Super and Num Lock have on this server.
X11Masks read_masks(xcb_connection_t * connection);

struct KeyGrab {
    std::uint8_t keycode;
    std::uint16_t modifiers;
    friend bool operator==(const KeyGrab &, const KeyGrab &) = default;
};

// The grabs that take a hotkey's key events: for a key, that key with the hotkey's modifier groups;
// for modifiers alone, each of their keys with the other groups held. Every lock combination is
// included, so Caps Lock and Num Lock do not defeat a grab.
std::vector<KeyGrab> grabs_for(const Hotkey & hotkey, const X11Masks & masks);

// Raw key events not yet matched by a core one: while one of our grabs is active the server sends the
// keys as core events only, and for the press that activates a grab both kinds arrive, the raw one
// first. Most raw events never get a core one (no grab of ours took them), and server times have only
// millisecond steps, so such a leftover can share time, key and direction with a later event.
class RawKeyEvents {
public:
    void remember(std::uint32_t time, std::uint8_t keycode, bool pressed, bool withhold);
    // The answer given for the raw event of this core one, if there was one.
    std::optional<bool> take(std::uint32_t time, std::uint8_t keycode, bool pressed);

private:
    struct Seen {
        std::uint32_t time;
        std::uint8_t keycode;
        bool pressed;
        bool pending;
        bool withhold; // the handler's answer for it
    };
    std::array<Seen, 16> seen_{};
    std::size_t next_ = 0;
};

class X11Watch {
public:
    static std::expected<std::unique_ptr<X11Watch>, std::string> open();
    ~X11Watch();
    X11Watch(const X11Watch &) = delete;
    X11Watch & operator=(const X11Watch &) = delete;

    int fd() const;
    bool broken() const;
    // Modifier keys held and the Caps Lock state when the watch began.
    Modifiers initial_modifiers() const { return initial_modifiers_; }
    bool caps_lock_on() const { return caps_lock_on_; }
    const X11Masks & masks() const { return masks_; }

    // Replaces the grabs with those of `hotkeys`; the names of hotkeys another client holds already.
    std::vector<std::string> set_grabs(const std::unordered_set<Hotkey> & hotkeys);

    struct Handlers {
        // A key press or release; for a press, whether a grab that it activates keeps the key from the
        // other clients (true) or hands it on. The answer must be settled before anyone learns of the
        // key, since what they do about it (an unregistration) must not change the answer.
        std::function<bool(std::uint8_t keycode, bool pressed)> key;
        // A raw button press or release.
        std::function<void(std::uint32_t button, bool pressed)> button;
    };
    void dispatch(const Handlers & handlers);
    // Only the events already read from the server, for instance during the round trips of set_grabs.
    void dispatch_queued(const Handlers & handlers);

private:
    X11Watch() = default;
    void ungrab_all();
    xcb_connection_t * connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint8_t xinput_opcode_ = 0;
    X11Masks masks_;
    Modifiers initial_modifiers_;
    bool caps_lock_on_ = false;
    std::vector<KeyGrab> grabs_;
    RawKeyEvents raw_keys_;
    void dispatch_events(bool read_more, const Handlers & handlers);
};

} // namespace hotkeys
