/*
 * Watches keys and buttons through a private X connection and grabs the key combinations of
 * blocked hotkeys. X11Watch::open selects raw events and reads the modifier layout and the keys
 * already held; set_grabs then turns hotkeys into passive grabs through grabs_for. In dispatch, a
 * raw key event goes to the handler and its answer is kept in RawKeyEvents. When the core event of
 * a grabbed press follows, that answer decides whether the key is kept or replayed to the other
 * clients.
 */
#include "x11_watch.h"

#include "hotkeys/x11_keys.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xkb.h names a field "explicit", a C++ keyword.
#define explicit explicit_field
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace hotkeys {

namespace {

// XCB allocates replies, errors and events with malloc, so they are released with free. A null
// pointer is allowed and stands for no reply or no error.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> own(T * reply) {
    return Reply<T>(reply, &std::free);
}

constexpr std::uint8_t alt_left_keycode = 64;
constexpr std::uint8_t super_left_keycode = 133;
constexpr std::uint8_t num_lock_keycode = 77;

struct GroupKeys {
    std::uint32_t left;
    std::uint32_t right;
};
// The order matters: group_mask takes an index into this array.
constexpr GroupKeys group_keys[] = {{Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT},
                                    {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT},
                                    {Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT},
                                    {Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT}};

// Control and Shift have fixed bits in X, while those of Alt and Super depend on the server's
// modifier mapping.
std::uint16_t group_mask(std::size_t group, const X11Masks & masks) {
    switch (group) {
    case 0:
        return XCB_MOD_MASK_CONTROL;
    case 1:
        return XCB_MOD_MASK_SHIFT;
    case 2:
        return masks.alt;
    default:
        return masks.super;
    }
}

} // namespace

// Without a reply, or for a key that is in none of the rows searched, the defaults of X11Masks
// stay.
X11Masks read_masks(xcb_connection_t * c) {
    X11Masks masks;
    auto reply = own(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!reply)
        return masks;
    const xcb_keycode_t * codes = xcb_get_modifier_mapping_keycodes(reply.get());
    int per = reply->keycodes_per_modifier;
    // The mapping has eight rows of `per` keycodes each, and rows 0 to 2 are Shift, Lock and
    // Control. With per = 4, the row of Mod4 (mod = 6) starts at index 24; finding keycode 133
    // there gives 1 << 6 = 0x40.
    auto mask_of = [&](std::uint8_t keycode, std::uint16_t fallback) -> std::uint16_t {
        for (int mod = 3; mod < 8; ++mod) // Mod1 .. Mod5
            for (int i = 0; i < per; ++i)
                if (codes[mod * per + i] == keycode)
                    return static_cast<std::uint16_t>(1u << mod);
        return fallback;
    };
    masks.alt = mask_of(alt_left_keycode, masks.alt);
    masks.super = mask_of(super_left_keycode, masks.super);
    masks.num_lock = mask_of(num_lock_keycode, masks.num_lock);
    return masks;
}

xcb_connection_t * connect_x_display(int * screen_number) {
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    return xcb_connect(nullptr, screen_number);
}

std::vector<KeyGrab> grabs_for(const Hotkey & hotkey, const X11Masks & masks) {
    std::vector<KeyGrab> grabs;
    auto bits = hotkey.modifiers.bits;
    // Grabs match the modifier state exactly, so each lock state needs its own. With Num Lock at
    // 0x10, Control (0x04) gives 0x04, 0x06, 0x14 and 0x16. Masks that coincide are added once.
    auto with_locks = [&](std::uint8_t keycode, std::uint16_t modifiers) {
        const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, masks.num_lock,
                                       static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | masks.num_lock)};
        for (auto lock : locks) {
            KeyGrab grab{keycode, static_cast<std::uint16_t>(modifiers | lock)};
            if (std::find(grabs.begin(), grabs.end(), grab) == grabs.end())
                grabs.push_back(grab);
        }
    };
    // Left and right collapse into one bit here, because an X modifier mask does not tell the
    // sides apart.
    std::uint16_t all = 0;
    for (std::size_t g = 0; g < 4; ++g)
        if (bits & (group_keys[g].left | group_keys[g].right))
            all |= group_mask(g, masks);
    if (hotkey.key) {
        // Keycode 0 must not get into a grab, where X reads it as any key; a key without a keycode
        // gives an empty list.
        if (auto keycode = x11_keycode(*hotkey.key); keycode != 0)
            with_locks(keycode, all);
        return grabs;
    }
    // Modifiers alone: the press of any of their keys can complete the combination.
    for (std::size_t g = 0; g < 4; ++g) {
        // A grab is matched against the modifiers held before the press, so the pressed key's own
        // group is left out. Left Ctrl with left Shift gives keycode 37 with Shift held and
        // keycode 50 with Control held.
        auto others = static_cast<std::uint16_t>(all & ~group_mask(g, masks));
        for (auto side : {group_keys[g].left, group_keys[g].right})
            if (bits & side)
                with_locks(x11_keycode_of_modifier_bit(side), others);
    }
    return grabs;
}

// On each error return after the connection is made, the destructor of `watch` disconnects it.
std::expected<std::unique_ptr<X11Watch>, std::string> X11Watch::open() {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        return std::unexpected(
            std::string("no X display (DISPLAY is not set; a Wayland session needs XWayland)"));
    auto watch = std::unique_ptr<X11Watch>(new X11Watch());
    int screen_number = 0;
    watch->connection_ = connect_x_display(&screen_number);
    auto * c = watch->connection_;
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    if (xcb_connection_has_error(c))
        return std::unexpected("cannot connect to the X display " + std::string(std::getenv("DISPLAY")));
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Screens form a list that has to be walked to the number the display name selected.
    for (int i = 0; i < screen_number && roots.rem; ++i)
        xcb_screen_next(&roots);
    if (!roots.rem)
        return std::unexpected(std::string("the X display has no such screen"));
    watch->root_ = roots.data->root;

    const auto * xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (!xinput || !xinput->present)
        return std::unexpected(std::string("the X server has no XInput extension"));
    watch->xinput_opcode_ = xinput->major_opcode;
    auto version = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    // Accepts 2.1 and later: 2.0 fails on the minor version.
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
        return std::unexpected(std::string("the X server does not offer XInput 2.1 raw events"));

    // The request expects the mask words directly behind the head, and the 1 in the head is their
    // number.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                    XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    if (auto error = own(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, watch->root_, 1, &selection.head))))
        return std::unexpected(std::string("the X server refused raw key events"));

    // A held key then gives one press and one release to this connection's grabs.
    auto xkb = own(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    // XKB is optional: without it the watch still opens, and Caps Lock is taken to be off.
    if (xkb && xkb->supported) {
        // The reply is fetched only to be freed, so that it does not stay queued in the
        // connection.
        free(xcb_xkb_per_client_flags_reply(
            c,
            xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
        if (auto state =
                own(xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)))
            watch->caps_lock_on_ = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    }
    watch->masks_ = read_masks(c);
    // Asked after the raw events were selected, so a key pressed in between is not missed. The
    // keymap has one bit per keycode: 37 is bit 5 of byte 4. X keycodes start at 8.
    if (auto keymap = own(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr))) {
        for (int keycode = 8; keycode < 256; ++keycode)
            if (keymap->keys[keycode / 8] & (1u << (keycode % 8)))
                if (auto bit = modifier_bit_of_x11_keycode(static_cast<std::uint8_t>(keycode)))
                    watch->initial_modifiers_.bits |= *bit;
    }
    xcb_flush(c);
    if (xcb_connection_has_error(c))
        return std::unexpected(std::string("the X connection failed while setting up"));
    return watch;
}

// The connection is null if open gave up before connecting. On a broken one the ungrabs are
// skipped, but it is still disconnected to free it.
X11Watch::~X11Watch() {
    if (!connection_)
        return;
    if (!xcb_connection_has_error(connection_)) {
        ungrab_all();
        xcb_flush(connection_);
    }
    xcb_disconnect(connection_);
}

int X11Watch::fd() const {
    return xcb_get_file_descriptor(connection_);
}

bool X11Watch::broken() const {
    return xcb_connection_has_error(connection_) != 0;
}

void X11Watch::ungrab_all() {
    for (auto & grab : grabs_)
        xcb_ungrab_key(connection_, grab.keycode, root_, grab.modifiers);
    grabs_.clear();
}

// Starts from nothing each time, so grabs of hotkeys no longer in the set disappear. A hotkey is
// reported as refused if even one of its grabs fails; those that succeeded stay in place.
std::vector<std::string> X11Watch::set_grabs(const std::unordered_set<Hotkey> & hotkeys) {
    ungrab_all();
    std::vector<std::string> refused;
    for (auto & hotkey : hotkeys) {
        // X has no modifier bit for Fn, so no grab can express such a hotkey.
        if (hotkey.modifiers.bits & Modifiers::FN)
            continue;
        auto wanted = grabs_for(hotkey, masks_);
        bool taken = false;
        for (auto & grab : wanted) {
            if (std::find(grabs_.begin(), grabs_.end(), grab) != grabs_.end())
                continue; // another hotkey of the set needs the same grab
            // The synchronous keyboard mode freezes the keyboard when the grab activates, until
            // dispatch_events answers with xcb_allow_events. Each check below waits for the
            // server, and events arriving meanwhile are queued.
            auto cookie = xcb_grab_key_checked(connection_, 0, root_, grab.modifiers, grab.keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
            if (auto error = own(xcb_request_check(connection_, cookie)))
                taken = true;
            else
                grabs_.push_back(grab);
        }
        if (taken)
            refused.push_back(display(hotkey));
    }
    xcb_flush(connection_);
    return refused;
}

// A ring of 16 entries: after slot 15 comes slot 0, and the oldest entry is overwritten whether or
// not it was matched.
void RawKeyEvents::remember(std::uint32_t time, std::uint8_t keycode, bool pressed, bool withhold) {
    seen_[next_] = Seen{time, keycode, pressed, true, withhold};
    next_ = (next_ + 1) % seen_.size();
}

std::optional<bool> RawKeyEvents::take(std::uint32_t time, std::uint8_t keycode, bool pressed) {
    // Newest first, so that a leftover of the same millisecond does not answer for this event; and the
    // raw events before the matched one get no core event any more, since the server sends both kinds
    // in order: forgotten, they cannot stand in for a core event that has no raw one.
    auto aged = [&](std::size_t age) -> Seen & { return seen_[(next_ + seen_.size() - age) % seen_.size()]; };
    // Age 1 is the entry written last and age 16 the oldest. With next_ = 3, age 1 is slot 2 and
    // age 16 is slot 3.
    for (std::size_t age = 1; age <= seen_.size(); ++age) {
        auto & seen = aged(age);
        if (seen.pending && seen.time == time && seen.keycode == keycode && seen.pressed == pressed) {
            bool withhold = seen.withhold;
            for (auto older = age; older <= seen_.size(); ++older)
                aged(older).pending = false;
            return withhold;
        }
    }
    return std::nullopt;
}

void X11Watch::dispatch(const Handlers & handlers) {
    dispatch_events(true, handlers);
}

// Waiting for a reply can move events from the socket into XCB's queue, where polling the
// descriptor no longer shows them; this handles them without reading more.
void X11Watch::dispatch_queued(const Handlers & handlers) {
    dispatch_events(false, handlers);
}

void X11Watch::dispatch_events(bool read_more, const Handlers & handlers) {
    auto handle = [&](xcb_generic_event_t * event) {
        // The top bit marks events sent by another client and is not part of the type.
        auto type = event->response_type & 0x7F;
        if (type == XCB_GE_GENERIC) {
            auto * ge = reinterpret_cast<xcb_ge_generic_event_t *>(event);
            // Extensions share the generic event type, so the opcode tells whether event_type can
            // be read as an XInput one.
            if (ge->extension != xinput_opcode_)
                return;
            switch (ge->event_type) {
            case XCB_INPUT_RAW_KEY_PRESS:
            case XCB_INPUT_RAW_KEY_RELEASE: {
                auto * key = reinterpret_cast<xcb_input_raw_key_press_event_t *>(ge);
                auto keycode = static_cast<std::uint8_t>(key->detail);
                bool pressed = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
                // The handler answers before the entry is stored, so the core event can reuse the
                // answer without asking twice.
                raw_keys_.remember(key->time, keycode, pressed, handlers.key(keycode, pressed));
                break;
            }
            case XCB_INPUT_RAW_BUTTON_PRESS:
            case XCB_INPUT_RAW_BUTTON_RELEASE: {
                auto * button = reinterpret_cast<xcb_input_raw_button_press_event_t *>(ge);
                handlers.button(button->detail, ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
                break;
            }
            default:
                break;
            }
        } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            // Only our grabs bring core key events: the keys typed while a grab is active, and the press
            // that activated a grab and froze the keyboard, which is kept or replayed as was decided when
            // its raw event came.
            auto * key = reinterpret_cast<xcb_key_press_event_t *>(event);
            bool pressed = type == XCB_KEY_PRESS;
            auto withhold = raw_keys_.take(key->time, key->detail, pressed);
            // No raw event matched, as for keys typed while a grab is active, so the handler is
            // asked now.
            if (!withhold)
                withhold = handlers.key(key->detail, pressed);
            if (pressed) {
                // Async lets the keyboard go on and keeps the key from other clients; replay
                // handles the press again as if this grab had not taken it. Without the flush the
                // request could stay in the buffer and the keyboard frozen.
                xcb_allow_events(connection_,
                                 *withhold ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, key->time);
                xcb_flush(connection_);
            }
        } else if (type == XCB_MAPPING_NOTIFY) {
            // The next set_grabs builds its grabs from these masks.
            masks_ = read_masks(connection_);
        }
    };
    // The temporary owner frees each event once it is handled, so handlers get plain values and no
    // pointer into it.
    while (auto * next = read_more ? xcb_poll_for_event(connection_) : xcb_poll_for_queued_event(connection_))
        handle(own(next).get());
}

} // namespace hotkeys
