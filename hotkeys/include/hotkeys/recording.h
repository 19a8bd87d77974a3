#pragma once
// Hotkey recording: while the settings page captures a new key combination, every raw key event of
// the key library goes to the settings window as "tarvo-keys-event". A recording ends with the stop
// command, and by itself after a time limit or when the settings window closes or reloads its page.

#include "hotkeys/key_event_listener.h"
#include "hotkeys/key_library.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hotkeys {

inline constexpr const char * tarvo_keys_event_name = "tarvo-keys-event";
inline constexpr auto recording_time_limit = std::chrono::seconds(30);

struct TarvoKeysEvent {
    std::vector<std::string> modifiers; // "ctrl", "option", "shift", "command" (both sides held), "fn"
    std::optional<std::string> key;     // the key's display name in lower case
    bool is_key_down = false;
    std::string hotkey_string;
    friend bool operator==(const TarvoKeysEvent &, const TarvoKeysEvent &) = default;
};

TarvoKeysEvent tarvo_keys_event(const KeyEvent & event);
// {"modifiers":[...],"key":...,"is_key_down":...,"hotkey_string":...}
std::string to_json(const TarvoKeysEvent & event);

// The settings window, the only receiver of recorded keys.
class RecordingWindow {
public:
    virtual ~RecordingWindow() = default;
    virtual std::expected<void, std::string> send(const TarvoKeysEvent & event) = 0;
    // The page the window shows now: a new value after every reload, none while the window is closed.
    virtual std::optional<std::uint64_t> page() = 0;
};

// What the application decides around a recording.
struct RecordingHooks {
    std::function<bool()> key_library_selected;
    // True while Secure Event Input is on; the host surfaces its warning.
    std::function<bool()> secure_input_refuses;
    std::function<void()> suspend_all_shortcuts;
    std::function<void()> resume_all_shortcuts;
    std::shared_ptr<RecordingWindow> window;
    std::chrono::milliseconds time_limit = recording_time_limit;
};

// `state` is null when the application holds no TarvoKeysState.
std::expected<void, std::string> start_tarvo_keys_recording(const RecordingHooks & hooks,
                                                            TarvoKeysState * state,
                                                            const std::string & binding_id);
std::expected<void, std::string> stop_tarvo_keys_recording(const RecordingHooks & hooks,
                                                           TarvoKeysState * state);

} // namespace hotkeys
