#pragma once
// The lowest layer of the key library: a thread of its own watches every key press and release and
// the mouse buttons on the X server (XInput2 raw events on the root window), tracks which modifier keys
// are down, left and right apart, and delivers raw KeyEvent records. Given a set of hotkeys to block,
// it takes their key events away from the other applications with passive key grabs.

#include "hotkeys/channel.h"
#include "hotkeys/hotkey.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace hotkeys {

struct KeyEvent {
    Modifiers modifiers;    // the modifier keys down after this event
    std::optional<Key> key; // none for a modifier-key event
    bool is_key_down = false;
    std::optional<Modifiers> changed_modifier; // the one bit of the modifier key that changed
    friend bool operator==(const KeyEvent &, const KeyEvent &) = default;
};

// A record as the listener hands it on, with the generation of the blocked set whose grabs the X server
// had in place when it sent the event: a hotkey blocked in a later generation was not yet withheld from
// the other applications then, so that event must not press it.
struct StampedKeyEvent {
    KeyEvent event;
    std::uint64_t grab_generation = 0;
};

class Waker;

// Hotkeys whose key events the listener withholds from other applications. Shared between the owner,
// which changes it, and the listener thread, which keeps its key grabs in step with it.
class BlockedHotkeys {
public:
    bool insert(const Hotkey & hotkey);
    bool erase(const Hotkey & hotkey);
    bool contains(const Hotkey & hotkey) const;
    std::unordered_set<Hotkey> snapshot() const;
    std::uint64_t generation() const;

    // Waits until the listener has put the grabs of the current set in place (or the timeout passed).
    bool wait_applied(std::chrono::milliseconds timeout) const;

    // The listener's side.
    void attach(std::shared_ptr<Waker> waker);
    void detach();
    void mark_applied(std::uint64_t generation);

private:
    void changed(std::unique_lock<std::mutex> & lock);
    mutable std::mutex mutex_;
    mutable std::condition_variable applied_changed_;
    std::unordered_set<Hotkey> hotkeys_;
    std::uint64_t generation_ = 0;
    std::uint64_t applied_ = 0;
    std::shared_ptr<Waker> waker_;
};

// Whether the current event (modifiers held and its key) must be withheld.
bool should_block(const BlockedHotkeys * blocked, Modifiers current, std::optional<Key> key);

class KeyEventListener {
public:
    // Starts the listener thread and waits until it has reported success or failure.
    static std::expected<KeyEventListener, HotkeyError>
    create(std::shared_ptr<BlockedHotkeys> blocked = nullptr);

    KeyEventListener(KeyEventListener &&) noexcept;
    KeyEventListener & operator=(KeyEventListener &&) noexcept;
    KeyEventListener(const KeyEventListener &) = delete;
    ~KeyEventListener();

    std::optional<KeyEvent> try_recv() const;
    const Receiver<StampedKeyEvent> & events() const { return events_; }

private:
    KeyEventListener() = default;
    void stop();

    Receiver<StampedKeyEvent> events_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::thread thread_;
    std::shared_ptr<BlockedHotkeys> blocked_;
    std::shared_ptr<Waker> stop_; // wakes the listener thread so it sees the cleared running flag
};

} // namespace hotkeys
