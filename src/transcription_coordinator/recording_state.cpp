/*
 * Gives a recording phase its two spellings, lower case for the event payload and capitalised for
 * text, and builds the payload from the lower-case one.
 */
#include "transcription_coordinator/recording_state.h"

#include <string>

namespace sonvera::transcription_coordinator {

std::string_view phase_word(RecordingPhase phase) {
    switch (phase) {
    case RecordingPhase::started:
        return "started";
    case RecordingPhase::locked:
        return "locked";
    case RecordingPhase::stopped:
        return "stopped";
    case RecordingPhase::cancelled:
        return "cancelled";
    }
    // Reached when the value is none of the four enumerators, as a cast can produce; without it
    // the function would end without returning a value.
    return "stopped";
}

std::string_view phase_label(RecordingPhase phase) {
    switch (phase) {
    case RecordingPhase::started:
        return "Started";
    case RecordingPhase::locked:
        return "Locked";
    case RecordingPhase::stopped:
        return "Stopped";
    case RecordingPhase::cancelled:
        return "Cancelled";
    }
    return "Stopped";
}

json::Value recording_state_event(RecordingPhase phase) {
    return json::Value::object({{"phase", json::Value::string(std::string(phase_word(phase)))}});
}

} // namespace sonvera::transcription_coordinator
