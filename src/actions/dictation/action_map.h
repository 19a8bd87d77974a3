#pragma once
// The shortcut actions and `ACTION_MAP`, binding identifier -> action, built once and never changed.

#include "actions/dictation/dictation_host.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvera::actions {

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    virtual void start(DictationHost & host, const std::string & binding_id,
                       const std::string & hotkey) const = 0;
    virtual void stop(DictationHost & host, const std::string & binding_id,
                      const std::string & hotkey) const = 0;
};

// What the user hears when a press finds no model that can transcribe: none selected (a fresh
// installation), or the selected one unusable for `reason`.
user_notice::UserNotice no_model_notice(const std::string & selected_model, const std::string & reason);

class TranscribeAction final : public ShortcutAction {
public:
    explicit TranscribeAction(bool post_process) : post_process_(post_process) {}
    void start(DictationHost & host, const std::string & binding_id,
               const std::string & hotkey) const override;
    void stop(DictationHost & host, const std::string & binding_id,
              const std::string & hotkey) const override;

private:
    bool post_process_;
};

class CancelAction final : public ShortcutAction {
public:
    void start(DictationHost & host, const std::string & binding_id,
               const std::string & hotkey) const override;
    void stop(DictationHost &, const std::string &, const std::string &) const override {}
};

class TestAction final : public ShortcutAction {
public:
    void start(DictationHost & host, const std::string & binding_id,
               const std::string & hotkey) const override;
    void stop(DictationHost & host, const std::string & binding_id,
              const std::string & hotkey) const override;
};

using ActionMap = std::vector<std::pair<std::string, const ShortcutAction *>>;
// `transcribe`, `transcribe_with_post_process`, `cancel`, `test`, in that order.
const ActionMap & action_map();
const ShortcutAction * find_action(std::string_view binding_id);

// Whether the cancel binding should be registered now: set by a start that began recording, cleared by a
// stop and by a cancel.
extern std::atomic<bool> cancel_shortcut_wanted;
// Advanced by every start that passes the model check; the text output compares it so that a late
// transcription does not end a newer dictation's display.
extern std::atomic<std::uint64_t> dictation_generation;
// Advanced by every stop and cancel; a readiness wait whose value changed plays no sound and mutes nothing.
extern std::atomic<std::uint64_t> readiness_generation;

// Aborts whatever dictation is under way. Safe from any thread and in any state.
void cancel_current_operation(DictationHost & host);

// "no_input_device", "microphone_permission_denied" or "unknown".
std::string_view recording_error_type(const audio::StartError & error);

} // namespace sonvera::actions
