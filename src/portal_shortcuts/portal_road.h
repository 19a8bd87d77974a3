#pragma once
// The bindings as the portal holds them: every binding the application may use (the cancel binding
// too) is bound in one portal session, and only the enabled ones reach the application, so that the
// cancel binding fires only while a dictation records and a capture of a new combination suspends the
// others without asking the desktop again. A changed combination is bound in a new session that takes
// over once the desktop has accepted it; a refusal keeps the old session and is remembered for the window.

#include "portal_shortcuts/portal_shortcuts.h"

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace sonvera::portal_shortcuts {

// An enabled binding's press or release, with the combination it was bound with; on the portal's thread.
using BindingEvent =
    std::function<void(const std::string & id, const std::string & combination, bool pressed)>;

class PortalRoad {
public:
    explicit PortalRoad(BindingEvent on_event, std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Closes the session before the state its events read goes.
    ~PortalRoad();
    PortalRoad(const PortalRoad &) = delete;
    PortalRoad & operator=(const PortalRoad &) = delete;

    // Binds these shortcuts in a new session; `enabled` are the identifiers let through at once.
    std::expected<void, std::string> bind_all(std::vector<PortalShortcut> shortcuts,
                                              std::set<std::string> enabled);
    // Lets the binding's activations through, binding `combination` first when the session holds another.
    std::expected<void, std::string> enable(const PortalShortcut & shortcut);
    void disable(const std::string & id);
    // Binds `combination` for the binding without changing whether it is let through.
    std::expected<void, std::string> bind(const PortalShortcut & shortcut);

    // The last binding the desktop refused, until one is accepted.
    std::optional<std::string> refusal() const;
    // The combinations the desktop's session holds ("id" -> combination as we asked for it).
    std::map<std::string, std::string> combinations() const;
    // The shortcuts of the session that the desktop's answer left out: it holds them without a key
    // (KDE Plasma 5 binds none and opens its shortcut settings for the user to pick one).
    std::set<std::string> without_key() const;

private:
    std::expected<void, std::string> rebind_locked(std::map<std::string, PortalShortcut> wanted);

    BindingEvent on_event_;
    std::chrono::milliseconds limit_;
    // Serialises the portal requests; held while the desktop may be asking the user.
    std::mutex bind_mutex_;
    std::unique_ptr<PortalShortcutSession> session_;
    // What the events read: never held across a portal request, since the old session's thread,
    // which delivers its events, is joined while a new session takes over.
    mutable std::mutex state_mutex_;
    std::map<std::string, PortalShortcut> bound_;
    std::set<std::string> without_key_;
    // Every binding asked for so far, each with its last accepted combination (or the first asked for
    // while none was accepted): the set a new session binds, so that one change keeps the others.
    std::map<std::string, PortalShortcut> wanted_;
    std::set<std::string> enabled_;
    std::optional<std::string> refusal_;
    // Which session's events count: a new session's replace the old one's from the moment it takes over.
    unsigned generation_ = 0;
};

} // namespace sonvera::portal_shortcuts
