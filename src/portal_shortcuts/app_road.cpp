#include "portal_shortcuts/app_road.h"

#include "portal_shortcuts/portal_shortcuts.h"
#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace sonvera::portal_shortcuts {
namespace {

// The managed holder of the portal session; it closes the session when the application ends.
struct PortalShortcutsHolder {
    std::mutex mutex;
    std::unique_ptr<PortalShortcutSession> session;
};

} // namespace

bool uses_portal_shortcuts(const desktop_session::DesktopSession & session) {
    return session.wayland && session.global_shortcuts_portal;
}

void start_portal_shortcuts(desktop::App & app) {
    auto record = shortcut::current_settings(app);
    if (!record) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", record.error());
        return;
    }
    std::vector<PortalShortcut> shortcuts;
    std::map<std::string, std::string> hotkeys;
    for (const auto & binding : shortcut::startup_bindings(*record)) {
        shortcuts.push_back(
            {binding.id, binding.name.empty() ? binding.description : binding.name, binding.current_binding});
        hotkeys[binding.id] = binding.current_binding;
    }
    auto holder = app.manage(std::make_shared<PortalShortcutsHolder>());
    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    std::weak_ptr<PortalShortcutsHolder> weak_holder = holder;
    auto on_event = [weak, hotkeys](const std::string & id, bool pressed) {
        auto alive = weak.lock();
        auto found = hotkeys.find(id);
        if (!alive || found == hotkeys.end())
            return;
        alive->post_to_main([weak, id, hotkey = found->second, pressed] {
            if (auto app = weak.lock())
                shortcut::dispatch_binding_event(*app, id, hotkey, pressed);
        });
    };
    try {
        std::thread([weak_holder, shortcuts = std::move(shortcuts), on_event = std::move(on_event)] {
            auto started = PortalShortcutSession::start(shortcuts, on_event);
            if (!started) {
                shortcut::shortcut_log().error("Global shortcuts through the desktop portal failed: {}",
                                               started.error());
                return;
            }
            for (const auto & [id, trigger] : (*started)->bound())
                shortcut::shortcut_log().info("Portal shortcut '{}' bound to {}", id, trigger);
            if (auto holder = weak_holder.lock()) {
                std::lock_guard lock(holder->mutex);
                holder->session = std::move(*started);
            }
        }).detach();
    } catch (const std::system_error & failure) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", failure.what());
    }
}

} // namespace sonvera::portal_shortcuts
