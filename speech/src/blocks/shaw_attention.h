#pragma once

// Block-local self-attention with Shaw relative positions: the sequence is cut into blocks of C frames
// and each frame attends within its block, with a learned embedding per relative distance.

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::granite_conformer {

struct ShawWeights {
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * kv_w = nullptr;    // keys then values, stacked
    ggml_tensor * rel_emb = nullptr; // [head_dim, distances]
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
};

// The distance list of shaw_block_attn: table rows P + C − 1 − k for k = 0 … 2C − 2, the distances
// C − 1 down to −(C − 1) of a table centred on row P.
std::vector<int32_t> distance_rows(int32_t block_size, int32_t center);

// Prepends one zero column, reinterprets with one more row and drops the first row.
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * x);

// x [D, T_enc, B]; zero_pad [D, T_pad - T_enc, B] (needed when T_enc < C × Nb); rel_index I32 [C, C] with
// element (j, i) the table row of query i and key j; block_mask [C, C, Nb × B] additive. With a distance
// list (I32 [2C - 1], distances C - 1 .. -(C - 1) as table rows) the scores come from rel_shift instead.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad,
                              ggml_tensor * rel_index, ggml_tensor * block_mask, const ShawWeights & w,
                              int n_heads, int head_dim, float norm_eps, int block_size, int block_count,
                              int real_length, ggml_tensor * distances);

} // namespace murmex::granite_conformer
