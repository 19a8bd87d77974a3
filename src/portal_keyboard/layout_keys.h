#pragma once
// Which keysyms the seat's keyboard layout has keys for, read from the keymap the compositor gives
// its Wayland clients. The compositor types a keysym through the portal only where the layout has a
// key for it, and drops the others without an error.

#include <cstdint>
#include <expected>
#include <set>
#include <string>

namespace sonvera::portal_keyboard {

// Errors: no Wayland display, or a seat without a keyboard.
std::expected<std::set<std::uint32_t>, std::string> seat_layout_keysyms();

} // namespace sonvera::portal_keyboard
