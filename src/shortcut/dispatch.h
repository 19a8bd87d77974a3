#pragma once
// Every press and release of a registered shortcut, from either implementation, ends here: the two
// dictation bindings go to the transcription coordinator, every other binding runs its action.

#include "actions/dictation/action_map.h"
#include "settings/records.h"
#include "shortcut/plugin_shortcuts.h"
#include "transcription_coordinator/coordinator.h"

#include <desktop/app.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace sonvera::shortcut {

// What one event is routed to.
struct BindingRoute {
    std::function<std::expected<settings::AppSettings, std::string>()> settings;
    std::shared_ptr<const transcription_coordinator::TranscriptionCoordinator> coordinator;
    std::function<bool()> is_recording;
    // Runs an action's start (true) or stop (false) on the calling thread.
    std::function<void(const actions::ShortcutAction &, bool start, const std::string & binding_id,
                       const std::string & hotkey)>
        run_action;
};

std::chrono::nanoseconds hold_threshold(std::uint64_t milliseconds);

void route_binding_event(const BindingRoute & route, const std::string & binding_id,
                         const std::string & hotkey, bool is_pressed);

// The route of the running application: the coordinator and the dictation host of its managed state
// (`transcription_coordinator::TranscriptionCoordinator`, `actions::DictationHost`) and its settings.
void dispatch_binding_event(desktop::App & app, const std::string & binding_id, const std::string & hotkey,
                            bool is_pressed);

// What a global-shortcut registration keeps for its handler.
struct PluginHandlerState {
    std::string binding_id;
    PluginShortcut shortcut;
};
void on_plugin_shortcut_event(const PluginHandlerState & captured, desktop::App & app,
                              const PluginShortcut & shortcut, ShortcutState state);

} // namespace sonvera::shortcut
