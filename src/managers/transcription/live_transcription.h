#pragma once

// The transcription of a stopped dictation: it takes over the live transcription's result when the live
// run produced one, and transcribes the recording in batch otherwise.

#include "managers/transcription/transcription_manager.h"

#include <expected>
#include <vector>

namespace sonvera::transcription {

std::expected<TranscriptionResult, TranscriptionFailure>
run_transcription_blocking(TranscriptionManager & manager, std::vector<float> samples);

} // namespace sonvera::transcription
