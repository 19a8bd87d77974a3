/*
 * Builds the graph of self-attention inside fixed blocks of frames. The normalised input is padded
 * to whole blocks, and the blocks are folded into the batch dimension so that one matrix product
 * serves them together. Content scores are joined by positional ones, taken either from a distance
 * list through rel_shift or from a gathered row per query and key. After the softmax the blocks
 * are unfolded, the padding is cut off and the output projection follows; no residual is added
 * here.
 */
#include "blocks/shaw_attention.h"

#include "blocks/graph_ops.h"
#include "core/log.h"

#include <cmath>

namespace murmex::granite_conformer {

// With block_size 3 and center 10 the rows are 12, 11, 10, 9, 8; a block size of zero or less
// gives an empty list. rel_shift relies on this descending order. Nothing is clamped, so the table
// must reach from center - C + 1 to center + C - 1.
std::vector<int32_t> distance_rows(int32_t block_size, int32_t center) {
    std::vector<int32_t> rows(static_cast<size_t>(block_size > 0 ? 2 * block_size - 1 : 0));
    for (size_t k = 0; k < rows.size(); ++k) {
        rows[k] = center + block_size - 1 - static_cast<int32_t>(k);
    }
    return rows;
}

ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * x) {
    // x [P, Q, ...]: column p of row q becomes column p - (Q - 1 - q) after the shift.
    const int64_t p = x->ne[0];
    const int64_t q = x->ne[1];
    // With C = 3 the input is 5 wide and 3 high: row 0 then starts at old column 2 and row 2 at
    // old column 0, so entry (key, query) holds distance query - key. Columns from C on can hold
    // values of the next row, which is why the caller keeps just the first C.
    ggml_tensor * padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0); // [P + 1, Q]
    ggml_tensor * r = ggml_reshape_4d(ctx, ggml_cont(ctx, padded), q, p + 1, x->ne[2], x->ne[3]);
    r = ggml_view_4d(ctx, r, q, p, r->ne[2], r->ne[3], r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, r), p, q, x->ne[2], x->ne[3]);
}

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad,
                              ggml_tensor * rel_index, ggml_tensor * block_mask, const ShawWeights & w,
                              int n_heads, int head_dim, float norm_eps, int block_size, int block_count,
                              int real_length, ggml_tensor * distances) {
    const int64_t c = block_size;
    const int64_t nb = block_count;
    const int64_t t_pad = c * nb;
    const int64_t batch = x->ne[2];
    const int64_t hd = static_cast<int64_t>(n_heads) * head_dim;
    ggml_tensor * s = graph::layer_norm_eps(ctx, x, w.norm_w, w.norm_b, norm_eps);
    if (real_length < t_pad) {
        if (zero_pad == nullptr) {
            log(MURMEX_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        // Appended after the norm, so the padding reaches the projections as given instead of
        // being shifted by the norm's bias.
        s = ggml_concat(ctx, s, zero_pad, 1);
    }
    ggml_tensor * q = graph::mul_mat_f32(ctx, w.q_w, s);
    ggml_tensor * kv = graph::mul_mat_f32(ctx, w.kv_w, s);
    ggml_tensor * k = ggml_view_3d(ctx, kv, hd, t_pad, batch, kv->nb[1], kv->nb[2], 0);
    ggml_tensor * v = ggml_view_3d(ctx, kv, hd, t_pad, batch, kv->nb[1], kv->nb[2], hd * kv->nb[0]);
    auto blocks = [&](ggml_tensor * t) { // [dh, C, H, Nb*B]
        // Block n of sequence b lands at index b * Nb + n of the last dimension; block_mask must
        // follow the same order.
        ggml_tensor * r = ggml_reshape_4d(ctx, ggml_cont(ctx, t), head_dim, n_heads, c, nb * batch);
        return ggml_permute(ctx, r, 0, 2, 1, 3);
    };
    ggml_tensor * qb = blocks(q);
    ggml_tensor * kb = ggml_cont(ctx, blocks(k));
    ggml_tensor * vb = blocks(v);
    ggml_tensor * content = ggml_mul_mat(ctx, kb, qb); // [C keys, C queries, H, Nb*B]

    ggml_tensor * positional = nullptr;
    if (distances != nullptr) {
        // One table row per distance is enough here: C = 200 reads 399 rows, where the other
        // branch gathers 40000.
        ggml_tensor * rows = ggml_get_rows(ctx, w.rel_emb, distances); // [dh, 2C - 1]
        ggml_tensor * bd = ggml_mul_mat(ctx, rows, qb);                // [2C - 1, C, H, Nb*B]
        ggml_tensor * shifted = rel_shift(ctx, bd);
        positional = ggml_view_4d(ctx, shifted, c, c, shifted->ne[2], shifted->ne[3], shifted->nb[1],
                                  shifted->nb[2], shifted->nb[3], 0);
    } else {
        ggml_tensor * idx = ggml_reshape_1d(ctx, rel_index, c * c);
        ggml_tensor * gathered =
            ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.rel_emb, idx), head_dim, c, c); // [dh, Cj, Ci]
        // Each query against its own C gathered rows: batch the product over the query index.
        ggml_tensor * qi = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, qb, 0, 3, 1, 2)), head_dim,
                                           n_heads * nb * batch, c); // [dh, H*Nb*B, Ci]
        ggml_tensor * pos = ggml_mul_mat(ctx, gathered, qi);         // [Cj, H*Nb*B, Ci]
        pos = ggml_reshape_4d(ctx, pos, c, n_heads, nb * batch, c);
        positional = ggml_permute(ctx, pos, 0, 2, 3, 1); // [Cj, Ci, H, Nb*B]
    }
    ggml_tensor * scores =
        ggml_scale(ctx, ggml_add(ctx, content, positional), 1.0f / std::sqrt(static_cast<float>(head_dim)));
    if (block_mask != nullptr) {
        // Added after the scaling, so mask values act at full strength; the single head dimension
        // broadcasts over the heads.
        scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, block_mask, c, c, 1, nb * batch));
    }
    ggml_tensor * probs = ggml_soft_max(ctx, scores);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 0, 2, 3)); // [C, dh, H, Nb*B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);                     // [dh, C, H, Nb*B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [dh, H, C, Nb*B]
    out = ggml_reshape_3d(ctx, out, hd, t_pad, batch);
    if (real_length < t_pad) {
        // With C = 200, two blocks and 350 real frames, the last 50 of 400 are dropped before the
        // output projection.
        out = ggml_view_3d(ctx, out, hd, real_length, batch, out->nb[1], out->nb[2], 0);
    }
    return graph::linear(ctx, out, w.out_w, w.out_b);
}

} // namespace murmex::granite_conformer
