// The layout from the X server's XKB keymap, on a connection of its own for the length of one call.
#include "text_input_source/keyboard_layout.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>

namespace text_input_source {
namespace {

// Frees the connection even when connecting failed: xcb_connect returns an object in an error
// state rather than null, and that object needs xcb_disconnect too.
struct ConnectionCloser {
    void operator()(xcb_connection_t * connection) const { xcb_disconnect(connection); }
};
struct ContextUnref {
    void operator()(xkb_context * context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
    void operator()(xkb_keymap * keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
    void operator()(xkb_state * state) const { xkb_state_unref(state); }
};

class XkbLayout final : public KeyboardLayout {
public:
    // Takes over the keymap and fixes the group index, so the object is a snapshot. A later group
    // switch on the server shows only in a layout obtained by a new call.
    XkbLayout(std::unique_ptr<xkb_keymap, KeymapUnref> keymap, xkb_layout_index_t layout)
        : keymap_(std::move(keymap)), layout_(layout) {}

    std::uint16_t min_keycode() const override {
        return static_cast<std::uint16_t>(xkb_keymap_min_keycode(keymap_.get()));
    }
    // X11 keycodes end at 255, so a keymap that reports a higher maximum is capped there, which
    // also keeps the cast from truncating.
    std::uint16_t max_keycode() const override {
        return static_cast<std::uint16_t>(
            std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_.get()), 255));
    }

    std::optional<char32_t> translate(std::uint16_t keycode, unsigned modifiers) const override {
        // A fresh state per key: only the asked modifiers, in the current group, nothing latched.
        std::unique_ptr<xkb_state, StateUnref> state(xkb_state_new(keymap_.get()));
        if (!state)
            return std::nullopt;
        // The low eight bits are the X11 core modifiers, passed here as held down; Shift with
        // Control is 1 | 4 = 5. The zeros leave latched and locked modifiers empty, and the last
        // argument sets the group as locked.
        xkb_state_update_mask(state.get(), modifiers & 0xff, 0, 0, 0, 0, layout_);
        // The keysym, not the text: the text of a key with Control held is a control character.
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), keycode);
        // xkbcommon answers NoSymbol both for a key without a keysym and for one with several, so
        // both cases end here.
        if (sym == XKB_KEY_NoSymbol)
            return std::nullopt;
        // Keysyms that stand for no character, such as the arrows or Shift itself, convert to 0.
        const auto character = xkb_keysym_to_utf32(sym);
        if (character == 0)
            return std::nullopt;
        return static_cast<char32_t>(character);
    }

private:
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap_;
    xkb_layout_index_t layout_;
};

} // namespace

// Each step needs the one before it, and an early return releases what was acquired so far. The
// keymap holds its own reference to the context and needs no connection once built, so the
// returned layout outlives both.
std::expected<std::unique_ptr<KeyboardLayout>, std::string> current_keyboard_layout() {
    const char * display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    // With a null name xcb reads DISPLAY itself; the variable was read above only for the error
    // messages. The result is never null, hence the check through xcb_connection_has_error.
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get()))
        return std::unexpected("cannot connect to the X display " + std::string(display));
    // Has to succeed before the other xkb_x11 calls use this connection.
    if (!xkb_x11_setup_xkb_extension(connection.get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                     nullptr, nullptr, nullptr, nullptr))
        return std::unexpected(std::string("the X server has no XKB extension"));
    const auto device = xkb_x11_get_core_keyboard_device_id(connection.get());
    if (device < 0)
        return std::unexpected(std::string("the X server has no core keyboard"));
    // The keymap comes complete from the server, so the context needs neither include folders nor
    // rule names from the environment.
    std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context)
        return std::unexpected(std::string("cannot create a keyboard context"));
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
        xkb_x11_keymap_new_from_device(context.get(), connection.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return std::unexpected(std::string("the X server returned no keyboard map"));
    // This state mirrors the keyboard as it is now, with keys that happen to be held. Only its
    // group is taken, so those modifiers don't reach translate().
    std::unique_ptr<xkb_state, StateUnref> state(
        xkb_x11_state_new_from_device(keymap.get(), connection.get(), device));
    if (!state)
        return std::unexpected(std::string("the X server returned no keyboard state"));
    // The effective group combines the base, latched and locked groups into the one index that
    // translate() needs.
    const auto layout = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    return std::make_unique<XkbLayout>(std::move(keymap), layout);
}

} // namespace text_input_source
