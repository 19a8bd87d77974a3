/*
 * Brings the open portal sessions in line with a map of wanted shortcuts, on one worker thread.
 * `enable` and `disable` only change `wanted_` and set `dirty_`; `run` copies the map, unlocks,
 * and opens or closes sessions to match. Changes made while it is busy are folded into its next
 * pass. `mutex_` guards the map and the flags, while `bound_` belongs to the worker.
 */
#include "portal_shortcuts/held_back.h"

#include "shortcut/log.h"

namespace sonvera::portal_shortcuts {

HeldBackBindings::HeldBackBindings(BindingEvent on_event, std::chrono::milliseconds limit)
    : on_event_(std::move(on_event)), limit_(limit), worker_([this] { run(); }) {}

HeldBackBindings::~HeldBackBindings() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void HeldBackBindings::enable(PortalShortcut shortcut) {
    {
        std::lock_guard lock(mutex_);
        auto id = shortcut.id;
        wanted_[id] = std::move(shortcut);
        dirty_ = true;
    }
    changed_.notify_all();
}

void HeldBackBindings::disable(const std::string & id) {
    {
        std::lock_guard lock(mutex_);
        // Set to nothing instead of erased, so the worker still meets the id and closes its
        // session.
        wanted_[id] = std::nullopt;
        dirty_ = true;
    }
    changed_.notify_all();
}

void HeldBackBindings::wait_settled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !dirty_ && !busy_; });
}

void HeldBackBindings::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return dirty_ || stopping_; });
        if (stopping_)
            break;
        auto wanted = wanted_;
        // Cleared under the same lock as the copy, so a change made during the portal calls sets
        // it again and forces another pass.
        dirty_ = false;
        busy_ = true;
        lock.unlock();
        for (const auto & [id, shortcut] : wanted) {
            auto found = bound_.find(id);
            if (!shortcut) {
                if (found != bound_.end())
                    bound_.erase(found); // closes the portal session
                continue;
            }
            if (found != bound_.end() && found->second.trigger == shortcut->trigger)
                continue;
            auto on_shortcut = [this, id = id, trigger = shortcut->trigger](const std::string &,
                                                                            bool pressed) {
                {
                    // A session can outlive the wish for it until the worker gets round to it;
                    // events for a disabled id or an earlier trigger are dropped here.
                    std::lock_guard still(mutex_);
                    auto now = wanted_.find(id);
                    if (now == wanted_.end() || !now->second || now->second->trigger != trigger)
                        return;
                }
                on_event_(id, trigger, pressed);
            };
            auto started = PortalShortcutSession::start({*shortcut}, on_shortcut, limit_);
            if (!started) {
                shortcut::shortcut_log().warn("The desktop portal did not bind '{}': {}", id,
                                              started.error());
                // Not retried by itself: the next change to any binding starts a pass that tries
                // this one again.
                continue;
            }
            shortcut::shortcut_log().debug("Portal shortcut '{}' bound while it is needed", id);
            bound_[id] = Bound{shortcut->trigger, std::move(*started)};
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    lock.unlock();
    bound_.clear();
}

} // namespace sonvera::portal_shortcuts
