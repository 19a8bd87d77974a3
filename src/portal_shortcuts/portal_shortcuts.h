#pragma once
// Global shortcuts through the desktop portal's GlobalShortcuts interface, for Wayland sessions where
// no key grab reaches other windows: one portal session whose shortcuts are bound once (the desktop
// may ask the user), and whose Activated and Deactivated signals arrive as presses and releases.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::portal_shortcuts {

struct PortalShortcut {
    std::string id;          // the binding's identifier
    std::string description; // shown by the desktop
    std::string trigger;     // our combination ("ctrl+space"); offered as the preferred trigger
};

// Called on the portal's own thread.
using ShortcutEvent = std::function<void(const std::string & id, bool pressed)>;

// The portal's spelling of a combination: "ctrl+shift+space" -> "CTRL+SHIFT+space".
std::string portal_trigger(std::string_view combination);

class PortalShortcutSession {
public:
    // Creates the session and binds the shortcuts; waits at most `limit` for each portal answer.
    // Errors: "The desktop portal offers no global shortcuts: {}", "The desktop portal refused the
    // shortcuts ({reason})", "The desktop portal did not answer within {} s".
    static std::expected<std::unique_ptr<PortalShortcutSession>, std::string>
    start(std::vector<PortalShortcut> shortcuts, ShortcutEvent on_event,
          std::chrono::milliseconds limit = std::chrono::seconds(120));

    // Closes the portal session and stops its thread.
    ~PortalShortcutSession();
    PortalShortcutSession(const PortalShortcutSession &) = delete;
    PortalShortcutSession & operator=(const PortalShortcutSession &) = delete;

    // The shortcuts' triggers as the desktop bound them ("id" -> trigger description).
    const std::vector<std::pair<std::string, std::string>> & bound() const;
    // Whether the answer listed the bound shortcuts at all (an answer without the list says nothing).
    bool listed() const;

    struct State;

private:
    explicit PortalShortcutSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace sonvera::portal_shortcuts
