#pragma once
// The payload of "recording-state-event": what the coordinator did, for the main window.

#include "json/value.h"

#include <cstdint>
#include <string_view>

namespace sonvera::transcription_coordinator {

enum class RecordingPhase : std::uint8_t { started, locked, stopped, cancelled };

// "started", "locked", ... as on the wire.
std::string_view phase_word(RecordingPhase phase);
// "Started", "Locked", ... as in log lines.
std::string_view phase_label(RecordingPhase phase);

// {"phase":"started"}
json::Value recording_state_event(RecordingPhase phase);

} // namespace sonvera::transcription_coordinator
