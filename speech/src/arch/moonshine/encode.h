#pragma once

// The encoder pass of one utterance, shared by the single and the batch run.

#include "arch/moonshine/moonshine.h"

namespace murmex::moonshine {

// Which run is encoding; it names the messages.
enum class EncodeCaller { single_run, batch_run };

// Encodes the samples into session.encoder_out / session.t_enc. Creates the session's scheduler when it
// has none. `compute_us` receives the time of the compute alone.
murmex_status encode_utterance(MoonshineSession & session, const float * samples, int n_samples,
                               EncodeCaller caller, int64_t & compute_us);

// The session's scheduler, created over the model's back ends on first use.
murmex_status ensure_scheduler(MoonshineSession & session, bool quiet);

} // namespace murmex::moonshine
