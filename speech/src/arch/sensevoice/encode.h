#pragma once

// One encoder pass over a batch of features into the session's log-probabilities, and the CTC decoding
// of one utterance's frames into the session's results.

#include "arch/sensevoice/sensevoice.h"

#include <cstdint>
#include <vector>

namespace murmex::sensevoice {

// `features` holds n_batch blocks of n_frames x d_input values; with `lengths` (frames with the prefix
// per utterance) the batch is padded and masked. `who` starts the messages ("sensevoice run").
// Fills session.log_probs with n_batch blocks of (n_frames + 4) x V values and the encode timing.
murmex_status encode(SenseVoiceSession & session, const float * features, int n_frames, int n_batch,
                     const std::vector<int> & lengths, const murmex_run_params * params, const char * who);

int32_t language_index(const HParams & hp, const char * language);

void ctc_decode(SenseVoiceSession & session, const SenseVoiceModel & model, const murmex_run_params * params,
                const float * log_probs, int n_frames, int vocab, const char * language, int64_t n_samples);

murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples,
                        int n_utterances, const murmex_run_params & params);

} // namespace murmex::sensevoice
