#pragma once
// The keyboard layout in use: which character a key gives with given modifiers held. On Linux it is the
// X server's XKB keymap in its current group, read anew on every call.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace text_input_source {

// Modifier bits, as the X11 core masks.
inline constexpr unsigned shift_modifier = 1u << 0;
inline constexpr unsigned control_modifier = 1u << 2;

class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    virtual std::uint16_t min_keycode() const = 0;
    virtual std::uint16_t max_keycode() const = 0;
    // The one character the key gives with `modifiers` held; none when it gives none or several.
    virtual std::optional<char32_t> translate(std::uint16_t keycode, unsigned modifiers) const = 0;
};

// The current layout of the X server on $DISPLAY.
std::expected<std::unique_ptr<KeyboardLayout>, std::string> current_keyboard_layout();

// Test double: a fixed table of (keycode, modifiers) -> character.
class TableLayout final : public KeyboardLayout {
public:
    std::map<std::pair<std::uint16_t, unsigned>, char32_t> keys;
    std::uint16_t min_keycode() const override { return 8; }
    std::uint16_t max_keycode() const override { return 255; }
    std::optional<char32_t> translate(std::uint16_t keycode, unsigned modifiers) const override {
        auto it = keys.find({keycode, modifiers});
        if (it == keys.end())
            return std::nullopt;
        return it->second;
    }
};

} // namespace text_input_source
