/*
 * Works out head widths from the hyperparameters and builds the ggml nodes for rotation,
 * normalisation, attention and the feed-forward block. A Heads value carries the geometry, and the
 * shaping helpers, the cache view and the attention core all take their sizes from it. Tokens are
 * regrouped so that each head's rows lie together, and attention then joins the heads again into
 * rows of the model width. The calls only add nodes to the caller's context; the numbers come when
 * the graph is run.
 */
#include "arch/moonshine/graph_parts.h"

#include "blocks/graph_ops.h"

#include <cmath>

namespace murmex::moonshine::parts {
namespace {

// The rotary width comes from the unpadded head, so padding zeros are not rotated, and the last
// bit is cleared because rope turns pairs. With d 288, 8 heads, a multiple of 8 and a factor of
// 0.9, dim is 36, padded is 40, and rotary is 32.4 cut to 32.
Heads make_heads(const HParams & hp, int64_t d, int64_t n_heads) {
    Heads h;
    h.d = d;
    h.n = n_heads;
    h.dim = d / n_heads;
    h.padded = h.dim;
    if (hp.pad_head_dim_to_multiple_of > 0) {
        const int64_t m = hp.pad_head_dim_to_multiple_of;
        h.padded = (h.dim + m - 1) / m * m;
    }
    h.rotary = static_cast<int>(static_cast<float>(h.dim) * hp.partial_rotary_factor) & ~1;
    h.theta = hp.rope_theta;
    return h;
}

} // namespace

Heads decoder_heads(const HParams & hp) {
    return make_heads(hp, hp.dec_d_model, hp.dec_n_heads);
}

Heads encoder_heads(const HParams & hp) {
    return make_heads(hp, hp.enc_d_model, hp.enc_n_heads);
}

// A head of 52 becomes 64, since 4 * 64 = 256 is within 5 * 52 = 260; a head of 36 stays 36, since
// 256 exceeds 180.
int64_t cross_head_width(const Heads & h) {
    constexpr int64_t lanes = 32;
    const int64_t wide = (h.dim + lanes - 1) / lanes * lanes;
    return 4 * wide <= 5 * h.dim ? wide : h.dim;
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const Heads & h) {
    return ggml_rope_ext(ctx, x, positions, nullptr, h.rotary, 0, 0, h.theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight) {
    return graph::layer_norm(ctx, x, weight, nullptr);
}

ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, const Heads & h, int64_t n) {
    // One token's heads are laid out alike either way: no copy.
    if (n == 1) {
        return ggml_reshape_3d(ctx, x, h.dim, 1, h.n);
    }
    // The permute only swaps strides, so the copy is what makes the result contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, h.dim, h.n, n), 0, 2, 1, 3));
}

ggml_tensor * heads_major(ggml_context * ctx, ggml_tensor * x, const Heads & h) {
    ggml_tensor * permuted = ggml_permute(ctx, x, 0, 2, 1, 3);
    // ggml's PAD reads its source through the strides, so the padded copy needs no contiguous one first.
    if (x->ne[0] < h.padded) {
        return ggml_pad(ctx, permuted, static_cast<int>(h.padded - x->ne[0]), 0, 0, 0);
    }
    return ggml_cont(ctx, permuted);
}

// Rows are h.d elements apart and heads h.dim apart, so h must describe the row width of the cache
// itself. With more than one head the view has gaps between its rows and is not contiguous.
ggml_tensor * cache_view(ggml_context * ctx, ggml_tensor * cache, const Heads & h, int64_t n,
                         int64_t offset_elements) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, h.dim, n, h.n, static_cast<size_t>(h.d) * es,
                        static_cast<size_t>(h.dim) * es, static_cast<size_t>(offset_elements) * es);
}

ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                        ggml_tensor * mask, const Heads & h, bool flash) {
    const int64_t n_q = q->ne[1];
    const bool padded = h.padded > h.dim;
    const auto widen = [&](ggml_tensor * t) {
        return t->ne[0] < h.padded ? ggml_pad(ctx, t, static_cast<int>(h.padded - t->ne[0]), 0, 0, 0) : t;
    };
    q = widen(q);
    k = widen(k);
    v = widen(v);
    // Zeros added to q and k leave their dot products unchanged, so the scale uses the real head
    // width, not the padded one.
    const float scale = 1.0f / std::sqrt(static_cast<float>(h.dim));
    ggml_tensor * out = nullptr;
    if (flash) {
        // [hp, H, n_q]: already heads-inner, as the output projection wants them.
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        if (padded) {
            // The tail that came from padding v is cut off; the copy closes the gaps this leaves,
            // which the final reshape could not accept.
            out = ggml_cont(ctx,
                            ggml_view_3d(ctx, out, h.dim, out->ne[1], out->ne[2], out->nb[1], out->nb[2], 0));
        }
    } else {
        ggml_tensor * kq = ggml_mul_mat(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), q);
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so v is turned to have the
        // keys there, as kq has.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        out = ggml_mul_mat(ctx, vt, kq); // [hp, n_q, H]
        if (padded) {
            out = ggml_cont(ctx,
                            ggml_view_3d(ctx, out, h.dim, out->ne[1], out->ne[2], out->nb[1], out->nb[2], 0));
        }
        // Puts the heads next to the width again, so that the reshape joins the heads of one token
        // and not the tokens of one head.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    return ggml_reshape_2d(ctx, out, h.d, n_q);
}

ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayer & l) {
    ggml_tensor * hidden = graph::linear(ctx, x, l.fc1_w, l.fc1_b); // [2F, n]
    // silu of the second half (the gate) times the first (the value), in one node.
    return graph::linear(ctx, ggml_swiglu_swapped(ctx, hidden), l.fc2_w, l.fc2_b);
}

} // namespace murmex::moonshine::parts
