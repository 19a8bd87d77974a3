#pragma once
// The key library's registry of global hotkeys: registered hotkeys are withheld from the other
// applications, and their presses and releases arrive as HotkeyEvent records.

#include "hotkeys/channel.h"
#include "hotkeys/hotkey.h"
#include "hotkeys/key_event_listener.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace hotkeys {

enum class HotkeyState { Pressed = 0, Released = 1 };

struct HotkeyEvent {
    HotkeyId id;
    HotkeyState state;
    friend bool operator==(const HotkeyEvent &, const HotkeyEvent &) = default;
};

struct HotkeyRegistry {
    std::map<HotkeyId, Hotkey> registered;
    // The blocked-set generation that brought each hotkey's grab (none counts as 0). A key event the X
    // server sent before that grab reached the other applications as well, and must not press it: the
    // keys typed to choose a new combination are still on their way when it is registered.
    std::map<HotkeyId, std::uint64_t> grab_generation;
    std::set<HotkeyId> active;
    HotkeyId next_id = 0;
};

// The presses and releases one raw record makes, with the registry's `active` set updated;
// `grab_generation` is the record's stamp (StampedKeyEvent).
std::vector<HotkeyEvent> match_key_event(HotkeyRegistry & registry, const KeyEvent & event,
                                         std::uint64_t grab_generation);

class HotkeyManager {
public:
    // `on_events`, when given, runs on the matching thread after it has queued events for try_recv.
    static std::expected<std::unique_ptr<HotkeyManager>, HotkeyError>
    create(std::function<void()> on_events = {});
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager &) = delete;
    HotkeyManager & operator=(const HotkeyManager &) = delete;

    // Returns once the hotkey's key events are withheld from the other applications; key events from
    // before that moment do not press it.
    std::expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey & hotkey);
    std::expected<void, HotkeyError> unregister(HotkeyId id);
    std::optional<HotkeyEvent> try_recv() const;

private:
    HotkeyManager() = default;
    Receiver<HotkeyEvent> events_;
    std::shared_ptr<std::mutex> registry_mutex_;
    std::shared_ptr<HotkeyRegistry> registry_;
    std::shared_ptr<BlockedHotkeys> blocked_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::thread thread_;
};

} // namespace hotkeys
