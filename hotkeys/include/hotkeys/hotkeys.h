#pragma once
// The key library in one include, for the shortcut code built on it:
//   hotkey.h            hotkeys, their parser and text forms
//   key_event_listener.h raw key events of the X server, and the blocked set
//   hotkey_manager.h    registered hotkeys with their presses and releases
//   key_library.h       the manager thread of the shortcut bindings (TarvoKeysState)
//   recording.h         hotkey recording for the settings page
// The settings-window link to the desktop host is hotkeys/desktop_settings_window.h (hotkeys_desktop).

#include "hotkeys/hotkey.h"
#include "hotkeys/hotkey_manager.h"
#include "hotkeys/key_event_listener.h"
#include "hotkeys/key_library.h"
#include "hotkeys/recording.h"
#include "hotkeys/x11_keys.h"
