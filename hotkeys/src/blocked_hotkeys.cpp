/*
 * Holds the set of hotkeys to withhold, with a generation number that counts its changes. An
 * insert or erase that alters the set raises the number and wakes the attached listener, which
 * reports the generation it has put in place through mark_applied; wait_applied sleeps until that
 * report has caught up. One mutex guards the set, both numbers and the waker.
 */
#include "hotkeys/key_event_listener.h"

#include "waker.h"

namespace hotkeys {

bool BlockedHotkeys::insert(const Hotkey & hotkey) {
    std::unique_lock lock(mutex_);
    if (!hotkeys_.insert(hotkey).second)
        return false;
    changed(lock);
    return true;
}

bool BlockedHotkeys::erase(const Hotkey & hotkey) {
    std::unique_lock lock(mutex_);
    if (hotkeys_.erase(hotkey) == 0)
        return false;
    changed(lock);
    return true;
}

bool BlockedHotkeys::contains(const Hotkey & hotkey) const {
    std::lock_guard lock(mutex_);
    return hotkeys_.contains(hotkey);
}

std::unordered_set<Hotkey> BlockedHotkeys::snapshot() const {
    std::lock_guard lock(mutex_);
    return hotkeys_;
}

std::uint64_t BlockedHotkeys::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// With no waker attached there is no listener to wait for, so the answer is true at once, and
// detach frees a sleeping caller the same way. The generation is read again at each wake-up, so a
// change made meanwhile by another thread prolongs the wait.
bool BlockedHotkeys::wait_applied(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return applied_changed_.wait_for(lock, timeout, [&] { return !waker_ || applied_ >= generation_; });
}

void BlockedHotkeys::attach(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void BlockedHotkeys::detach() {
    {
        std::lock_guard lock(mutex_);
        waker_.reset();
    }
    applied_changed_.notify_all();
}

void BlockedHotkeys::mark_applied(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // The number only rises: a report of 3 arriving after 4 leaves 4 in place.
        if (generation > applied_)
            applied_ = generation;
    }
    applied_changed_.notify_all();
}

// The lock parameter is there to make callers hold mutex_, which both the counter and waker_ need.
void BlockedHotkeys::changed(std::unique_lock<std::mutex> &) {
    ++generation_;
    if (waker_)
        waker_->wake();
}

bool should_block(const BlockedHotkeys * blocked, Modifiers current, std::optional<Key> key) {
    if (!blocked)
        return false;
    for (auto & hotkey : blocked->snapshot())
        if (hotkey.key == key && Modifiers::matches(hotkey.modifiers, current))
            return true;
    return false;
}

} // namespace hotkeys
