#pragma once

// What the single and the batched run share before decoding: the task and language tokens, the ids of
// the token rules and the log-mel of one input.

#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper.h"

#include <vector>

namespace murmex::whisper {

struct RunSetup {
    bool want_ts = false;
    int32_t task_token = -1;
    int32_t language_token = -1;
    bool multilingual = false;
};

// Word timestamps 12; a task or language the model cannot serve 1; a model without its task token 4.
// `prefix_counts`: a transcript prefix switches automatic timestamps off (the single run only).
murmex_status choose_task_and_language(const WhisperModel & model, const murmex_run_params & params,
                                       bool prefix_counts, RunSetup & s);

TokenIds token_ids_of(const WhisperModel & model);

// The log-mel of `samples`, frame-major in `out`; up to one window is zero-padded to exactly one window.
murmex_status compute_log_mel(const WhisperModel & model, const float * samples, int n_samples, int n_threads,
                              std::vector<float> & out, int32_t & frames);

// The name of a language token, or empty.
std::string language_name_of(const WhisperModel & model, int32_t token);

} // namespace murmex::whisper
