#pragma once
// Whether another X client already holds a hotkey's keys, as a window manager holds its own bindings:
// a grab of ours would be refused, and the presses would reach that client (a window menu takes the
// keyboard). Asked before a default is chosen and before the bindings are grabbed.

#include "hotkeys/hotkey.h"

#include <optional>

namespace hotkeys {

// Tries the hotkey's grabs on a private connection and lets them go; none when no X display answers.
std::optional<bool> held_by_another_client(const Hotkey & hotkey);

} // namespace hotkeys
