#pragma once

// Pieces the Moonshine graphs share: the partial rotary embedding, the attention core and the gated
// feed-forward block.

#include "arch/moonshine/moonshine.h"

namespace murmex::moonshine::parts {

struct Heads {
    int64_t d = 0;      // model width
    int64_t n = 0;      // heads
    int64_t dim = 0;    // width of one head
    int64_t padded = 0; // head width the attention computes with
    int rotary = 0;     // rotated dimensions per head
    float theta = 10000.0f;
};

Heads decoder_heads(const HParams & hp);
Heads encoder_heads(const HParams & hp);

// Head width of the cross-attention cache rows. The one-query attention of the decoder steps runs ggml's
// vector loops over every cached frame, and those take 32 floats at a time and the rest one by one; the
// head is padded with zeros to a multiple of 32 where that costs at most a quarter more memory.
int64_t cross_head_width(const Heads & h);

// x [hd, H, n] rotated by positions [n].
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const Heads & h);

// q [hd, n_q, H], k and v [hd, n_k, H] -> [d, n_q] before the output projection. Operands narrower than
// h.padded are padded with zeros first.
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                        ggml_tensor * mask, const Heads & h, bool flash);

// fc2 · (silu(gate) × value) + b2, where value and gate are the two halves of fc1 · x + b1.
ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayer & l);

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight);

// [d, n] -> [hd, n, H] (contiguous).
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, const Heads & h, int64_t n);

// x [hd, H, n] -> [hp, n, H] (contiguous), hp = max(hd, h.padded): the permute and the zero padding in one
// copy.
ggml_tensor * heads_major(ggml_context * ctx, ggml_tensor * x, const Heads & h);

// A [hd, n, H] view of one layer's cache slice starting at `offset_elements`.
ggml_tensor * cache_view(ggml_context * ctx, ggml_tensor * cache, const Heads & h, int64_t n,
                         int64_t offset_elements);

} // namespace murmex::moonshine::parts
