#pragma once
// The coordinator's ports on the real actions: `ACTION_MAP`, the audio manager's recording flag and
// "recording-state-event".

#include "actions/dictation/dictation_host.h"
#include "transcription_coordinator/machine.h"

#include <memory>

namespace sonvera::actions {

class ActionMapPorts final : public transcription_coordinator::CoordinatorPorts {
public:
    explicit ActionMapPorts(std::shared_ptr<DictationHost> host) : host_(std::move(host)) {}
    bool run_action(const std::string & binding_id, const std::string & hotkey, bool start) override;
    bool is_recording() override;
    void emit_recording_state(transcription_coordinator::RecordingPhase phase) override;

private:
    std::shared_ptr<DictationHost> host_;
};

} // namespace sonvera::actions
