#pragma once
// The after-stop task: ends the recording, writes it as a WAV file while it is transcribed, optionally
// rewrites the text, stores the history row and hands the text to the text output step. A cancel ends
// it at any of its checkpoints; on every road it tells the coordinator that the pipeline is free.

#include "actions/dictation/dictation_host.h"

#include <optional>
#include <string>
#include <vector>

namespace sonvera::actions {

struct PostProcessStepResult {
    std::string final_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
};

// Whatever stops the recording: a recording of 1 to 15,999 samples is lengthened with zeros to 20,000.
void pad_short_recording(std::vector<float> & samples);

// "tarvo-<seconds>.wav", with "-2", "-3", ... when that name is already taken in `dir`; the file is
// created empty to reserve the name.
std::filesystem::path reserve_recording_path(const std::filesystem::path & dir, std::int64_t unix_seconds);

PostProcessStepResult run_post_process_step(DictationHost & host, const std::string & transcript,
                                            bool post_process);

void run_transcription_task(DictationHost & host, AfterStopRequest request);

} // namespace sonvera::actions
