#pragma once

// Sizes a decoder-only language-model run plans with: the context it runs in, the tokens it may generate
// for a stretch of audio, the power-of-two KV window and the causal mask of its prompt.

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::causal_lm {

// The session's n_ctx when positive and below the model's positions, else the positions.
int32_t run_context(int32_t session_n_ctx, int32_t max_positions);

// Twelve tokens per second of audio (one per audio token without a token duration), at least `floor`,
// within the room the prompt leaves in the context, never below 0.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t context, int32_t prompt_tokens,
                          int32_t floor);

// The first of 1024, 2048, ... that holds `need` positions, at most `cap`.
int32_t kv_window(int64_t need, int32_t cap);

// Row r of an n x n F16 mask opens columns 0 .. r.
std::vector<ggml_fp16_t> causal_mask_f16(int32_t n);

} // namespace murmex::causal_lm
