/*
 * Builds the ggml graph nodes of a transformer layer; nothing is computed here, since each call
 * only adds tensors to the context. Keys, queries and values reach attend in the shape [hd, n, H],
 * cut from a fresh projection by split_heads or column_heads, or from a cache by cache_heads.
 * attend folds the heads back into columns of d elements, which ffn can take as its input.
 */
#include "arch/whisper/attention.h"

#include "blocks/graph_ops.h"

#include <cmath>

namespace murmex::whisper::parts {

ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, int64_t hd, int64_t n_heads) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, n_heads, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor * column_heads(ggml_context * ctx, ggml_tensor * x, int64_t first, int64_t hd, int64_t n_heads) {
    const size_t es = ggml_element_size(x);
    ggml_tensor * rows = ggml_view_3d(ctx, x, hd, n_heads, x->ne[1], static_cast<size_t>(hd) * es, x->nb[1],
                                      static_cast<size_t>(first) * es);
    return ggml_permute(ctx, rows, 0, 2, 1, 3);
}

ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, int64_t d, int64_t hd, int64_t rows,
                          int64_t first_element) {
    const size_t es = ggml_element_size(cache);
    // Strides make the split without a copy: one step along a head's rows skips d elements, one
    // step between heads skips hd. With d = 8 and hd = 4, head 1 of row 2 starts 20 elements in.
    return ggml_view_3d(ctx, cache, hd, rows, d / hd, static_cast<size_t>(d) * es,
                        static_cast<size_t>(hd) * es, static_cast<size_t>(first_element) * es);
}

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                     ggml_tensor * mask, int64_t d, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t n_q = q->ne[1];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * out = nullptr;
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, H, n_q]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // A cache view is not contiguous, so the keys are packed first; scores come out as [n_k,
        // n_q, H].
        ggml_tensor * scores = ggml_mul_mat(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), q);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        // The product is [hd, n_q, H]; heads must sit next to each other within a query, in
        // contiguous memory, before the reshape to d.
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
    }
    return ggml_reshape_2d(ctx, out, d, n_q);
}

ggml_tensor * ffn(ggml_context * ctx, ggml_tensor * h, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                  ggml_tensor * fc2_w, ggml_tensor * fc2_b, Activation gelu) {
    ggml_tensor * hidden = gelu(ctx, graph::linear(ctx, h, fc1_w, fc1_b));
    return graph::linear(ctx, hidden, fc2_w, fc2_b);
}

} // namespace murmex::whisper::parts
