/*
 * Resolves a binding identifier to a shared, stateless action object and holds the three atomics
 * through which starts, stops, cancels and the text output notice one another. The cancel and test
 * actions are simple enough to live here, beside the mapping from a start error to the name sent
 * to the windows.
 */
#include "actions/dictation/action_map.h"

#include "actions/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::actions {

std::atomic<bool> cancel_shortcut_wanted{false};
std::atomic<std::uint64_t> dictation_generation{0};
std::atomic<std::uint64_t> readiness_generation{0};

const ActionMap & action_map() {
    // The map holds plain pointers, so the actions are statics that outlive any caller.
    static const TranscribeAction transcribe(false);
    static const TranscribeAction transcribe_with_post_process(true);
    static const CancelAction cancel;
    static const TestAction test;
    static const ActionMap map{{"transcribe", &transcribe},
                               {"transcribe_with_post_process", &transcribe_with_post_process},
                               {"cancel", &cancel},
                               {"test", &test}};
    return map;
}

const ShortcutAction * find_action(std::string_view binding_id) {
    for (const auto & [key, action] : action_map())
        if (key == binding_id)
            return action;
    // An unknown identifier is an ordinary result, so callers must test for null.
    return nullptr;
}

void CancelAction::start(DictationHost & host, const std::string &, const std::string &) const {
    cancel_current_operation(host);
}

void TestAction::start(DictationHost &, const std::string & binding_id, const std::string & hotkey) const {
    actions_log().info("Shortcut ID '{}': Started - {} (App: {})", binding_id, hotkey, "Sonvera");
}

void TestAction::stop(DictationHost &, const std::string & binding_id, const std::string & hotkey) const {
    actions_log().info("Shortcut ID '{}': Stopped - {} (App: {})", binding_id, hotkey, "Sonvera");
}

std::string_view recording_error_type(const audio::StartError & error) {
    // An error without a recorder cause cannot be classified, and the cause must not be read
    // before this test.
    if (!error.cause)
        return "unknown";
    switch (error.cause->kind) {
    case recorder::RecorderErrorKind::DeviceUnavailable:
        return "no_input_device";
    case recorder::RecorderErrorKind::PermissionDenied:
        return "microphone_permission_denied";
    default:
        return "unknown";
    }
}

} // namespace sonvera::actions
