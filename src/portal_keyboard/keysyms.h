#pragma once
// The keysyms a text and a chord are sent as: the compositor finds the key for each keysym itself, so
// the text does not depend on the keyboard layout.

#include "typing_tools/tools.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::portal_keyboard {

inline constexpr std::uint32_t keysym_return = 0xff0d;
inline constexpr std::uint32_t keysym_tab = 0xff09;

// One keysym per character: line break and tab as Return and Tab, the rest as xkbcommon names the
// character (the legacy keysym where there is one, else 0x01000000 + code point). Error when the text
// is not UTF-8.
std::expected<std::vector<std::uint32_t>, std::string> text_keysyms(std::string_view text);

// The first character whose keysym `has_key` refuses, as UTF-8; none when every one has a key.
std::optional<std::string> first_without_key(std::string_view text,
                                             const std::function<bool(std::uint32_t)> & has_key);

// The modifiers' keysyms in the order they are pressed, then the key's.
std::vector<std::uint32_t> chord_keysyms(const typing_tools::Chord & chord);

} // namespace sonvera::portal_keyboard
