#pragma once
// One row per key: its names and where the keyboard produces it.

#include "hotkeys/hotkey.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hotkeys {

inline constexpr std::uint16_t no_keycode = 0xFFFF;

struct KeyInfo {
    Key key;
    std::string variant;
    std::string display;
    std::vector<std::string> names; // what the parser accepts, lower case
    std::uint16_t mac_keycode = no_keycode;
    std::uint8_t x11_keycode = 0; // evdev keycode; 0 where the X keyboard has no such key
};

// Indexed by the key's value.
const std::array<KeyInfo, key_count> & key_table();
const KeyInfo & key_info(Key key);

} // namespace hotkeys
