#pragma once
// Where the X keyboard produces the keys of the library: evdev keycodes, by position on the keyboard
// like the macOS keycode table, and the eight modifier keys with their Modifiers bits.

#include "hotkeys/hotkey.h"

#include <cstdint>
#include <optional>

namespace hotkeys {

std::optional<Key> key_from_x11_keycode(std::uint8_t keycode);
// 0 when the X keyboard has no such key (mouse buttons, Dictation, KeypadClear).
std::uint8_t x11_keycode(Key key);

// The single Modifiers bit of a modifier keycode (Control, Shift, Alt and Super, left and right).
std::optional<std::uint32_t> modifier_bit_of_x11_keycode(std::uint8_t keycode);
std::uint8_t x11_keycode_of_modifier_bit(std::uint32_t bit);

// X mouse buttons: 1 left, 2 middle, 3 right, 8 back, 9 forward.
std::optional<Key> key_from_x11_button(std::uint32_t button);

} // namespace hotkeys
