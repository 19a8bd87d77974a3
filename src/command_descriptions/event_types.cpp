// The six typed events and their payloads.

#include "command_descriptions/builders.h"

namespace sonvera::command_descriptions {

using namespace build;

// Pairs the name an event is sent under with the name of its payload type. Each payload name must
// match a type built in `event_payload_types`; as both are plain text, the compiler doesn't check
// it.
const std::vector<EventDescription>& event_descriptions() {
    static const std::vector<EventDescription> events = {
        {"history-update-payload", "HistoryUpdatePayload"},
        {"recording-state-event", "RecordingStateEvent"},
        {"stream-phase-event", "StreamPhaseEvent"},
        {"stream-text-event", "StreamTextEvent"},
        {"transcription-complete-event", "TranscriptionCompleteEvent"},
        {"transcription-job", "TranscriptionJob"},
    };
    return events;
}

// Returns the payloads together with the helper types they refer to. Unlike the event list it is
// built anew at each call, so the caller owns the result and may move from it.
std::vector<NamedType> event_payload_types() {
    std::vector<NamedType> t;
    // The tag puts the variant name beside the fields, as in `{"action": "deleted", "id": 7}`.
    // `toggled` also carries just the id, so the new saved state isn't in the event.
    t.push_back(enumeration("HistoryUpdatePayload",
                            {Variant{"added", {field("entry", ref("HistoryEntry"))}, {}},
                             Variant{"updated", {field("entry", ref("HistoryEntry"))}, {}},
                             Variant{"deleted", {field("id", i64)}, {}},
                             Variant{"toggled", {field("id", i64)}, {}}},
                            {}, "action"));
    t.push_back(record("TranscriptionJob", {field("entry_id", i64), field("status", ref("TranscriptionJobStatus"))},
                       "A background transcription of one History entry."));
    // Nested in a job event, a running state reads `{"entry_id": 7, "status": {"state": "running",
    // "percent": 40}}`. The variants without fields are objects too, with `state` alone.
    t.push_back(enumeration("TranscriptionJobStatus",
                            {Variant{"queued", {}, "Waiting behind another job."},
                             Variant{"running", {field("percent", u8)}, "`percent` of the audio is transcribed."},
                             Variant{"finished", {}, "The entry has its new text, or the job was cancelled."},
                             Variant{"failed", {field("error", str)}, {}}},
                            {}, "state"));
    // Replace the shown `tentative` with each event instead of appending it. Both fields are
    // required, so with nothing pending it is an empty string, not a missing key.
    t.push_back(record("StreamTextEvent", {field("committed", str), field("tentative", str)},
                       "Live transcription snapshot emitted to the overlay during a streaming run.\n"
                       "`committed` is the append-only, flicker-free prefix; `tentative` is the\n"
                       "volatile suffix the model may still rewrite."));
    // `kind` may be missing or null, and a reader should take both as no kind. The type doesn't
    // tie it to `phase`; that rule stands only in the doc.
    t.push_back(record("StreamPhaseEvent",
                       {field("phase", ref("StreamPhase")),
                        optional_field("kind", nullable(ref("StreamWorkKind")), "Present only when `phase` is `Working`.")},
                       "Emitted to switch the streaming overlay to a working spinner."));
    // No tag and no fields, so the value is a bare string such as "working". `unit_enumeration`
    // would give the same form, but has no room for the variant texts.
    t.push_back(enumeration(
        "StreamPhase",
        {Variant{"listening", {},
                 "Receiving audio and live text, or waiting for the stream to begin. The core never\n"
                 "sends it: the front end starts here and only hears the change away from it."},
         Variant{"working", {}, "Finalizing or post-processing — show a spinner."}},
        "Phase of the streaming overlay card, emitted to drive its UI state."));
    t.push_back(unit_enumeration("StreamWorkKind", {"transcribing", "polishing"},
                                 "Semantic kind of the working phase, used to localize the spinner label."));
    t.push_back(record("RecordingStateEvent", {field("phase", ref("RecordingPhase"))}));
    t.push_back(enumeration(
        "RecordingPhase",
        {Variant{"started", {}, "Recording began."},
         Variant{"locked", {},
                 "The key came up before the hold threshold (or the binding toggles):\n"
                 "recording stays on until the next press."},
         Variant{"stopped", {}, "Recording ended; transcription follows."},
         Variant{"cancelled", {}, "The session was cancelled."}},
        "Recording phase events for windows that follow along (onboarding's Try it)."));
    t.push_back(record("TranscriptionCompleteEvent",
                       {field("outcome", ref("TranscriptionOutcome")), field("audio_seconds", f64),
                        field("wait_seconds", f64)},
                       "Emitted when a dictation finishes (not on cancel); onboarding uses it to measure speed."));
    // `failed` carries no error text here, unlike the `failed` state of a background job.
    t.push_back(enumeration("TranscriptionOutcome",
                            {Variant{"typed", {}, "The text was typed."},
                             Variant{"empty", {}, "Nothing was heard, so nothing was typed."},
                             Variant{"silent", {}, "The microphone sent only digital silence (e.g. muted)."},
                             Variant{"failed", {}, "Transcribing or pasting failed."}},
                            "How a dictation ended."));
    return t;
}

}  // namespace sonvera::command_descriptions
