#pragma once
// Bindings the application needs only for moments (the cancel binding, while a dictation records),
// bound through the portal only while they are enabled, each in a session of its own: a desktop that
// grants a binding gives its keys to us alone, so a binding held for the whole session would take
// Escape from every other application. Enabling and disabling return at once; a thread of its own
// talks to the portal (the desktop may ask the user first).

#include "portal_shortcuts/portal_road.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace sonvera::portal_shortcuts {

class HeldBackBindings {
public:
    explicit HeldBackBindings(BindingEvent on_event,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Closes the sessions and stops the thread.
    ~HeldBackBindings();
    HeldBackBindings(const HeldBackBindings &) = delete;
    HeldBackBindings & operator=(const HeldBackBindings &) = delete;

    void enable(PortalShortcut shortcut);
    void disable(const std::string & id);
    // Until the portal holds exactly the enabled bindings (or has refused them).
    void wait_settled();

private:
    struct Bound {
        std::string trigger;
        std::unique_ptr<PortalShortcutSession> session;
    };
    void run();

    BindingEvent on_event_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // What the application wants now: id -> the shortcut while enabled, nothing once disabled.
    std::map<std::string, std::optional<PortalShortcut>> wanted_;
    bool dirty_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    // The thread's own: the sessions open now.
    std::map<std::string, Bound> bound_;
    std::thread worker_;
};

} // namespace sonvera::portal_shortcuts
