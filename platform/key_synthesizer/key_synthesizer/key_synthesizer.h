#pragma once
// The key-event synthesiser: presses and releases of named keys and raw key codes, and text entry, as if
// typed on the keyboard. On Linux it sends XTest events to the X server and resolves every key from the
// server's current XKB keymap, so other layouts type the right characters; a character the layout lacks
// goes through a spare keycode remapped for a while.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace key_synthesizer {

// Meta is the platform's command key: Super on Linux.
enum class Key { meta, shift, control, return_key };
enum class Direction { press, release, click };

class KeySynthesizer {
public:
    virtual ~KeySynthesizer() = default;
    virtual std::expected<void, std::string> key(Key key, Direction direction) = 0;
    // A platform key code (an X11 keycode on Linux).
    virtual std::expected<void, std::string> raw(std::uint16_t keycode, Direction direction) = 0;
    // Types UTF-8 text; an empty text types nothing.
    virtual std::expected<void, std::string> text(std::string_view utf8) = 0;
};

struct X11Options {
    // How long remapped spare keycodes keep their characters after the last text that used them, so
    // that a busy target has read the keymap before it is put back. The restore happens in the
    // background; only a text with more missing characters than spare keycodes waits for it.
    std::uint32_t remap_grace_ms = 2000;
};

// The synthesiser on the X server of $DISPLAY. Fails when there is no X display (a Wayland session
// without XWayland), or the server lacks XTEST or XKB. Dropping it releases the keys it still holds.
std::expected<std::unique_ptr<KeySynthesizer>, std::string> open_x11_synthesizer(X11Options options = {});

} // namespace key_synthesizer
