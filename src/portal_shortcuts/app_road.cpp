#include "portal_shortcuts/app_road.h"

#include "shortcut/dispatch.h"
#include "shortcut/log.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"

#include <system_error>
#include <thread>

namespace sonvera::portal_shortcuts {
namespace {

PortalShortcut portal_shortcut(const settings::ShortcutBinding & binding) {
    return {binding.id, binding.name.empty() ? binding.description : binding.name, binding.current_binding};
}

} // namespace

void start_portal_shortcuts(desktop::App & app) {
    auto record = shortcut::current_settings(app);
    if (!record) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", record.error());
        return;
    }
    std::vector<PortalShortcut> shortcuts;
    std::set<std::string> enabled;
    for (const auto & binding : shortcut::startup_bindings(*record)) {
        shortcuts.push_back(portal_shortcut(binding));
        enabled.insert(binding.id);
    }
    if (auto cancel = record->bindings.find("cancel"); cancel != record->bindings.end())
        shortcuts.push_back(portal_shortcut(cancel->second));

    std::weak_ptr<desktop::App> weak = app.weak_from_this();
    auto road = app.manage(std::make_shared<PortalRoad>(
        [weak](const std::string & id, const std::string & combination, bool pressed) {
            if (auto alive = weak.lock())
                alive->post_to_main([weak, id, combination, pressed] {
                    if (auto app = weak.lock())
                        shortcut::dispatch_binding_event(*app, id, combination, pressed);
                });
        }));
    std::weak_ptr<PortalRoad> weak_road = road;
    auto gone = [] { return std::unexpected(std::string("The desktop portal's shortcut road has ended")); };
    app.manage(std::make_shared<shortcut::DesktopShortcutRoad>(shortcut::DesktopShortcutRoad{
        [weak_road, gone](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            if (auto live = weak_road.lock())
                return live->enable(portal_shortcut(binding));
            return gone();
        },
        [weak_road](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            if (auto live = weak_road.lock())
                live->disable(binding.id);
            return {};
        },
        [weak_road, gone](const settings::ShortcutBinding & binding) -> shortcut::Outcome {
            if (auto live = weak_road.lock())
                return live->bind(portal_shortcut(binding));
            return gone();
        },
    }));
    try {
        std::thread([weak_road, shortcuts = std::move(shortcuts), enabled = std::move(enabled)]() mutable {
            auto live = weak_road.lock();
            if (!live)
                return;
            if (auto bound = live->bind_all(std::move(shortcuts), std::move(enabled)); !bound) {
                shortcut::shortcut_log().error("Global shortcuts through the desktop portal failed: {}",
                                               bound.error());
                return;
            }
            for (const auto & [id, combination] : live->combinations())
                shortcut::shortcut_log().info("Portal shortcut '{}' bound to {}", id, combination);
        }).detach();
    } catch (const std::system_error & failure) {
        shortcut::shortcut_log().error("Cannot bind the portal shortcuts: {}", failure.what());
    }
}

} // namespace sonvera::portal_shortcuts
