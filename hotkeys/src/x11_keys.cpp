/*
 * Translates X11 keycodes and button numbers into Key values and modifier bits, and keys and bits
 * back into keycodes. Keys are looked up through key_table(), modifiers through the small table
 * below. A failed lookup gives nullopt, or keycode 0 where a keycode is returned.
 */
#include "hotkeys/x11_keys.h"

#include "key_table.h"

#include <array>
#include <utility>

namespace hotkeys {

namespace {

constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 8> modifier_keys = {{
    {37, Modifiers::CTRL_LEFT},
    {105, Modifiers::CTRL_RIGHT},
    {50, Modifiers::SHIFT_LEFT},
    {62, Modifiers::SHIFT_RIGHT},
    {64, Modifiers::OPT_LEFT},
    {108, Modifiers::OPT_RIGHT},
    {133, Modifiers::CMD_LEFT},
    {134, Modifiers::CMD_RIGHT},
}};

} // namespace

std::optional<Key> key_from_x11_keycode(std::uint8_t keycode) {
    // Built on the first call. Rows with keycode 0 are skipped, so entry 0 stays no_key.
    static const auto map = [] {
        std::array<std::uint8_t, 256> m;
        m.fill(no_key);
        for (auto & row : key_table())
            if (row.x11_keycode != 0)
                m[row.x11_keycode] = static_cast<std::uint8_t>(row.key);
        return m;
    }();
    if (map[keycode] == no_key)
        return std::nullopt;
    return static_cast<Key>(map[keycode]);
}

std::uint8_t x11_keycode(Key key) {
    return key_info(key).x11_keycode;
}

std::optional<std::uint32_t> modifier_bit_of_x11_keycode(std::uint8_t keycode) {
    for (auto [code, bit] : modifier_keys)
        if (code == keycode)
            return bit;
    return std::nullopt;
}

// Compares for equality, so pass the bit of one side; a mask of both sides matches no row.
std::uint8_t x11_keycode_of_modifier_bit(std::uint32_t bit) {
    for (auto [code, b] : modifier_keys)
        if (b == bit)
            return code;
    return 0;
}

std::optional<Key> key_from_x11_button(std::uint32_t button) {
    switch (button) {
    case 1:
        return Key::MouseLeft;
    case 2:
        return Key::MouseMiddle;
    case 3:
        return Key::MouseRight;
    case 8:
        return Key::MouseX1;
    case 9:
        return Key::MouseX2;
    // Includes 4 to 7, which X uses for scrolling.
    default:
        return std::nullopt;
    }
}

} // namespace hotkeys
