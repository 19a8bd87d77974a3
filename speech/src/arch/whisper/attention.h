#pragma once

// Pieces every Whisper graph shares: head splitting, views of cached keys and values, the attention core
// and the feed-forward block.

#include <ggml.h>

#include <cstdint>

namespace murmex::whisper::parts {

// [d, n] -> [hd, n, H], not made contiguous.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t hd, int64_t n_heads);

// The heads of x's rows [first, first + hd * H) of every column, as split_heads gives them; x contiguous.
ggml_tensor * column_heads(ggml_context * ctx, ggml_tensor * x, int64_t first, int64_t hd, int64_t n_heads);

// A [hd, rows, H] view of `rows` cached rows of d elements starting at element `first_element`.
ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int64_t d, int64_t hd, int64_t rows,
                          int64_t first_element);

// q [hd, n_q, H], k and v [hd, n_k, H], mask F16 [n_k, n_q] or null -> [d, n_q].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                     ggml_tensor * mask, int64_t d, bool flash);

using Activation = ggml_tensor * (*)(ggml_context * ctx, ggml_tensor * x);

// fc2 · gelu(fc1 · h + b1) + b2 with the given GELU. The decoders take ggml's own: F16 logits amplify a
// one-ulp change of this activation past their bounds, and a single-token step gains little from another.
ggml_tensor * ffn(ggml_context * ctx, ggml_tensor * h, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                  ggml_tensor * fc2_w, ggml_tensor * fc2_b, Activation gelu);

} // namespace murmex::whisper::parts
