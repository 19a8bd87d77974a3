/*
 * Turns the result of a dictation into the events the front end receives. The payload is built
 * from the time points it is given, and only the emitting function reads the clock, so the payload
 * can be checked with fixed times. A failed send is logged for the completion event and ignored
 * for the error text.
 */
#include "actions/dictation/outcome_events.h"

#include "actions/log.h"

#include <spdlog/spdlog.h>

namespace sonvera::actions {

std::string_view outcome_word(TranscriptionOutcome outcome) {
    switch (outcome) {
    case TranscriptionOutcome::typed:
        return "typed";
    case TranscriptionOutcome::empty:
        return "empty";
    case TranscriptionOutcome::silent:
        return "silent";
    case TranscriptionOutcome::failed:
        return "failed";
    }
    // For a value outside the enum; the switch has no default, so a compiler can warn about an
    // enumerator left out.
    return "failed";
}

json::Value transcription_complete_payload(TranscriptionOutcome outcome, std::uint64_t sample_count,
                                           std::chrono::steady_clock::time_point stop_instant,
                                           std::chrono::steady_clock::time_point now) {
    // A `now` at or before the stop gives 0.0 rather than a negative wait.
    const double wait = now > stop_instant ? std::chrono::duration<double>(now - stop_instant).count() : 0.0;
    return json::Value::object(
        {{"outcome", json::Value::string(std::string(outcome_word(outcome)))},
         {"audio_seconds", json::Value::float64(static_cast<double>(sample_count) / 16000.0)},
         {"wait_seconds", json::Value::float64(wait)}});
}

void emit_transcription_complete(DictationHost & host, TranscriptionOutcome outcome,
                                 std::uint64_t sample_count,
                                 std::chrono::steady_clock::time_point stop_instant) {
    const auto payload =
        transcription_complete_payload(outcome, sample_count, stop_instant, std::chrono::steady_clock::now());
    if (auto sent = host.emit("transcription-complete-event", payload); !sent)
        actions_log().warn("Failed to emit transcription complete: {}", sent.error());
}

void emit_transcription_error(DictationHost & host, std::string_view text) {
    (void)host.emit("transcription-error", json::Value::string(std::string(text)));
}

} // namespace sonvera::actions
