#pragma once
// Every synthetic key event of the text output: the paste chords, the key that types "v" in the user's
// layout, direct typing and the auto-submit keys. Runs on the main thread with the synthesiser locked.
// A chord or key sequence that fails half-way releases the keys it has pressed, in reverse order.

#include "input/input_simulator_state.h"
#include "settings/enums.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sonvera::input {

using Result = std::expected<void, std::string>;

// X11 keycodes of the evdev keymap: the V key of an ANSI keyboard and Insert.
inline constexpr std::uint16_t ansi_v_keycode = 55;
inline constexpr std::uint16_t insert_keycode = 118;
// Between the click of the main key and the release of the modifiers.
inline constexpr std::chrono::milliseconds chord_hold{100};

// The key that gives "v" with Control held in the current layout: the first keycode in ascending
// order; the ANSI V key, with a warning, when the layout cannot be read or has none.
std::uint16_t resolve_paste_keycode(const LayoutSource & layouts);

// Control+V, Shift+Insert, Control+Shift+V.
Result send_cmd_v(const InputSimulatorState::Locked & input);
Result send_shift_insert(const InputSimulatorState::Locked & input);
Result send_cmd_shift_v(const InputSimulatorState::Locked & input);
// The paste chord of a method in two halves: the modifiers down and the main key clicked, then the
// modifiers up. The wait between them can then be spent off the main thread, where a target that asks
// us for the clipboard while the modifiers are down is answered at once. A press half that fails
// releases what it pressed; a release half releases every modifier it can.
Result press_paste_chord(const InputSimulatorState::Locked & input, settings::PasteMethod method);
Result release_paste_chord(const InputSimulatorState::Locked & input, settings::PasteMethod method);
// enter: Return; ctrl_enter: Control+Return; cmd_enter: Super+Return.
Result send_auto_submit_key(const InputSimulatorState::Locked & input, settings::AutoSubmitKey key);
Result type_text(const InputSimulatorState::Locked & input, std::string_view text);

// The main-thread operations of the text output: each looks the state up and locks it first.
Result paste_via_clipboard(const InputStateLookup & lookup, settings::PasteMethod method);
Result press_paste_chord(const InputStateLookup & lookup, settings::PasteMethod method);
Result release_paste_chord(const InputStateLookup & lookup, settings::PasteMethod method);
Result type_text_directly(const InputStateLookup & lookup, std::string_view text);
Result auto_submit_on_main_thread(const InputStateLookup & lookup, settings::AutoSubmitKey key);

} // namespace sonvera::input
