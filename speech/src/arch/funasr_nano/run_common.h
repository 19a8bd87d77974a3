#pragma once

// What the single and the batched run share: context, budget and window sizes, the compute context and
// the scheduler, the audio pass of one utterance and the result of one utterance.

#include "arch/funasr_nano/funasr_nano.h"
#include "decode/lm_window.h"

#include <cstdint>
#include <vector>

namespace murmex::funasr_nano {

using causal_lm::kv_window;
using causal_lm::run_context;

// Twelve tokens per second of audio (n_audio without a token duration), at least 256, within the room left.
inline int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t context,
                                 int32_t prompt_tokens) {
    return causal_lm::generation_budget(ms_per_audio_token, n_audio, context, prompt_tokens,
                                        min_output_tokens);
}

// Replaces the session's compute context by an empty one of `mib` MiB (metadata only); 0 or 7.
murmex_status reset_compute_ctx(FunAsrNanoSession & session, size_t mib);
// Creates the session's scheduler when it has none; 0 or 8.
murmex_status ensure_scheduler(FunAsrNanoSession & session, const FunAsrNanoModel & model,
                               const char * label);

// Encoder and adaptor over `n_frames` feature frames in `features`; the adaptor output (n_frames x llm_dim)
// lands in `audio`. With `quiet` failures return their status without a message (the batch run skips the
// utterance). `encode_us` gains the compute time.
murmex_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m,
                           const std::vector<float> & features, int32_t n_frames, std::vector<float> & audio,
                           bool quiet, int64_t & encode_us);

// Text of the generated tokens without one trailing end-of-stream id.
std::string transcript_text(const FunAsrNanoModel & model, std::vector<int32_t> tokens);

} // namespace murmex::funasr_nano
