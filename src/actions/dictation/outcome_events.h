#pragma once
// How a dictation ended, for the front end: "transcription-complete-event" and "transcription-error".

#include "actions/dictation/dictation_host.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace sonvera::actions {

enum class TranscriptionOutcome : std::uint8_t { typed, empty, silent, failed };

std::string_view outcome_word(TranscriptionOutcome outcome);

// {"outcome":"typed","audio_seconds":2.5,"wait_seconds":0.8}, with the wait measured up to `now`.
json::Value transcription_complete_payload(TranscriptionOutcome outcome, std::uint64_t sample_count,
                                           std::chrono::steady_clock::time_point stop_instant,
                                           std::chrono::steady_clock::time_point now);

void emit_transcription_complete(DictationHost & host, TranscriptionOutcome outcome,
                                 std::uint64_t sample_count,
                                 std::chrono::steady_clock::time_point stop_instant);
void emit_transcription_error(DictationHost & host, std::string_view text);

} // namespace sonvera::actions
