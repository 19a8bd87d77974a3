/*
 * Keeps one portal session for all wanted shortcuts and replaces it as a whole when one is added
 * or changed. `bind_all` and `bind` build the full map and hand it to `rebind_locked`, which swaps
 * sessions only once the new one has started. `bind_mutex_` puts these slow changes in sequence;
 * `state_mutex_` is held briefly for the state that getters and key events read, and is taken
 * second where both are needed. An event is passed on only while its id is in `enabled_`.
 */
#include "portal_shortcuts/portal_road.h"

#include <algorithm>

namespace sonvera::portal_shortcuts {

PortalRoad::PortalRoad(BindingEvent on_event, std::chrono::milliseconds limit)
    : on_event_(std::move(on_event)), limit_(limit) {}

PortalRoad::~PortalRoad() {
    // Waits for a bind in progress, then drops the session while the members its callback uses
    // still exist.
    std::lock_guard lock(bind_mutex_);
    session_.reset();
}

// The caller holds `bind_mutex_` but not `state_mutex_`, which is locked here. On failure only
// `refusal_` changes, so the old session stays in force.
std::expected<void, std::string> PortalRoad::rebind_locked(std::map<std::string, PortalShortcut> wanted) {
    unsigned generation = 0;
    {
        std::lock_guard lock(state_mutex_);
        generation = generation_ + 1;
    }
    std::vector<PortalShortcut> list;
    for (const auto & [id, shortcut] : wanted)
        list.push_back(shortcut);
    // The number ties events to their session: with `generation_` at 1 the new session gets 2, and
    // its events are dropped until 2 is stored below; from then on the old session's events are.
    auto on_shortcut = [this, generation](const std::string & id, bool pressed) {
        std::string combination;
        {
            std::lock_guard lock(state_mutex_);
            auto found = bound_.find(id);
            if (generation != generation_ || found == bound_.end() || !enabled_.contains(id))
                return;
            combination = found->second.trigger;
        }
        // Called without the lock, so the handler can use the road's getters without deadlock.
        on_event_(id, combination, pressed);
    };
    auto started = PortalShortcutSession::start(std::move(list), on_shortcut, limit_);
    if (!started) {
        std::lock_guard lock(state_mutex_);
        refusal_ = started.error();
        return std::unexpected(started.error());
    }
    std::set<std::string> without_key;
    // Without a list from the session, missing keys cannot be told apart, and the set stays empty.
    if ((*started)->listed()) {
        for (const auto & [id, shortcut] : wanted)
            if (std::none_of((*started)->bound().begin(), (*started)->bound().end(),
                             [&id](const auto & given) { return given.first == id; }))
                without_key.insert(id);
    }
    {
        std::lock_guard lock(state_mutex_);
        generation_ = generation;
        wanted_ = wanted;
        bound_ = std::move(wanted);
        without_key_ = std::move(without_key);
        refusal_.reset();
    }
    // The old session closes once the new one is in force, so no press falls between the two.
    session_ = std::move(*started);
    return {};
}

std::expected<void, std::string> PortalRoad::bind_all(std::vector<PortalShortcut> shortcuts,
                                                      std::set<std::string> enabled) {
    std::lock_guard lock(bind_mutex_);
    std::map<std::string, PortalShortcut> wanted;
    for (auto & shortcut : shortcuts)
        wanted[shortcut.id] = std::move(shortcut);
    {
        // Registered from the application's side even when the desktop refuses: a later accepted
        // binding brings them in.
        std::lock_guard state(state_mutex_);
        wanted_ = wanted;
        enabled_ = std::move(enabled);
    }
    return rebind_locked(std::move(wanted));
}

std::expected<void, std::string> PortalRoad::bind(const PortalShortcut & shortcut) {
    std::lock_guard lock(bind_mutex_);
    std::map<std::string, PortalShortcut> wanted;
    bool first = false;
    {
        std::lock_guard state(state_mutex_);
        auto found = bound_.find(shortcut.id);
        // The same combination in a live session needs no new request, even if the description
        // differs.
        if (session_ && found != bound_.end() && found->second.trigger == shortcut.trigger)
            return {};
        wanted = wanted_;
        first = !wanted_.contains(shortcut.id);
    }
    auto & entry = wanted[shortcut.id];
    entry.id = shortcut.id;
    entry.trigger = shortcut.trigger;
    if (entry.description.empty() || !shortcut.description.empty())
        entry.description = shortcut.description;
    auto done = rebind_locked(wanted);
    if (!done && first) {
        // Kept for a later session; a refused change of a known binding keeps its accepted combination.
        std::lock_guard state(state_mutex_);
        wanted_[shortcut.id] = wanted[shortcut.id];
    }
    return done;
}

std::expected<void, std::string> PortalRoad::enable(const PortalShortcut & shortcut) {
    auto bound = bind(shortcut);
    if (bound) {
        // Enabled only after the bind has succeeded, so a refused shortcut is not switched on by
        // this call.
        std::lock_guard state(state_mutex_);
        enabled_.insert(shortcut.id);
    }
    return bound;
}

void PortalRoad::disable(const std::string & id) {
    // The portal binding stays, so enabling the same combination again returns early in `bind`
    // without asking the desktop.
    std::lock_guard state(state_mutex_);
    enabled_.erase(id);
}

std::optional<std::string> PortalRoad::refusal() const {
    std::lock_guard state(state_mutex_);
    return refusal_;
}

std::set<std::string> PortalRoad::without_key() const {
    std::lock_guard state(state_mutex_);
    return without_key_;
}

std::map<std::string, std::string> PortalRoad::combinations() const {
    std::lock_guard state(state_mutex_);
    std::map<std::string, std::string> out;
    for (const auto & [id, shortcut] : bound_)
        out[id] = shortcut.trigger;
    return out;
}

} // namespace sonvera::portal_shortcuts
