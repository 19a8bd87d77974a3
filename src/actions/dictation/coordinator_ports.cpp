/*
 * Connects the coordinator to the action table, the recording flag and the window events, adding
 * no state of its own beyond the shared host.
 */
#include "actions/dictation/coordinator_ports.h"

#include "actions/dictation/action_map.h"
#include "transcription_coordinator/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::actions {

bool ActionMapPorts::run_action(const std::string & binding_id, const std::string & hotkey, bool start) {
    const ShortcutAction * action = find_action(binding_id);
    if (!action)
        return false;
    if (start)
        action->start(*host_, binding_id, hotkey);
    else
        action->stop(*host_, binding_id, hotkey);
    // True means only that the identifier was known. A start refused for want of a model also
    // gives true, so is_recording has to tell whether recording began.
    return true;
}

bool ActionMapPorts::is_recording() {
    return host_->audio()->is_recording();
}

void ActionMapPorts::emit_recording_state(transcription_coordinator::RecordingPhase phase) {
    // A failed send is logged and goes no further, so the coordinator's own progress does not
    // depend on the windows.
    if (auto sent =
            host_->emit("recording-state-event", transcription_coordinator::recording_state_event(phase));
        !sent)
        transcription_coordinator::coordinator_log().warn("Failed to emit recording state {}: {}",
                                                          transcription_coordinator::phase_label(phase),
                                                          sent.error());
}

} // namespace sonvera::actions
