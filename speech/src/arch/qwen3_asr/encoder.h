#pragma once

// The audio encoder: mel chunks of 2 x n_window frames through three stride-2 convolutions, sinusoid
// positions restarting in every chunk, transformer layers that attend within windows of n_window_infer
// frames (8 s on the released model, as it was trained), and the projection to the decoder width.

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::qwen3_asr {

struct EncoderGeometry {
    int32_t chunk_frames = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_tokens = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t valid_tokens = 0;
};

EncoderGeometry encoder_geometry(int32_t n_mel_frames, const QwenAsrHParams & hp);

// [chunk_frames, n_mels, n_chunks], time fastest, zero past the last frame. `mel` is n_mels rows of
// n_frames values.
void pack_mel_chunks(const float * mel, int32_t n_mels, int32_t n_frames, const EncoderGeometry & g,
                     float * out);

// positions x channels: sines in the first half of a row, cosines in the second; zeros for odd or
// non-positive `channels`.
std::vector<float> sinusoid_table(int32_t channels, int32_t positions, double max_timescale);

// Tokens per attention window: the chunks of n_window_infer frames times the tokens of the longest chunk;
// the whole utterance when n_window_infer holds less than one chunk.
int32_t attention_window_tokens(const EncoderGeometry & g, const QwenAsrHParams & hp);

// valid_tokens x valid_tokens: 0 where query and key lie in the same window counted from the first token,
// -inf elsewhere.
std::vector<float> encoder_mask(const EncoderGeometry & g, int32_t window_tokens);

// One query row of `length` mask values over `valid` keys (at least 1): row `r` past the valid tokens
// attends like the last valid one, so no row is all -inf.
void fill_window_row(float * row, int32_t length, int32_t valid, int32_t r, int32_t window_tokens);

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_in = nullptr;
    ggml_tensor * mask_in = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * subsample_out = nullptr;
    ggml_tensor * pos_add_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * ln_post_out = nullptr;
    ggml_cgraph * graph = nullptr;
    // Batched form only.
    int32_t n_batch = 0;
    int32_t max_chunks = 0;
    int32_t per_chunk_tokens = 0;
    int32_t tokens_per_utterance = 0;
};

ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask,
                            const EncoderLayer & layer, int32_t d_model, int32_t n_heads, bool use_flash);

EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderGeometry & g, ggml_type mask_type);

EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                         const QwenAsrHParams & hp, int32_t max_chunks, int32_t n_batch,
                                         ggml_type mask_type);

} // namespace murmex::qwen3_asr
