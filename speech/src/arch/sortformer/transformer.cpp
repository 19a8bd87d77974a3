#include "arch/sortformer/sortformer.h"

#include "blocks/graph_ops.h"

#include <cmath>
#include <limits>

namespace murmex::sortformer {

ggml_tensor * build_transformer_block(ggml_context * ctx, const TransformerLayerWeights & w, ggml_tensor * x,
                                      int D, int H, int f, ggml_tensor * key_mask) {
    const int h = D / H;
    // Both sides carry h^(-1/4), so the product carries 1/sqrt(h).
    const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(h)));
    // Keys and values padded to f_pad frames (zeros, masked out of the softmax): the blocked matrix kernel
    // wants the keys in fours for the scores and in eights for the weighted sum.
    const int f_pad = key_mask != nullptr ? static_cast<int>(key_mask->ne[0]) : f;
    auto heads = [&](ggml_tensor * w_, ggml_tensor * b_, int frames) {
        ggml_tensor * t = ggml_reshape_3d(ctx, graph::linear(ctx, x, w_, b_), h, H, f);
        if (frames > f) {
            t = ggml_pad(ctx, t, 0, 0, frames - f, 0);
        }
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); // [h, frames, H]
    };
    ggml_tensor * q = ggml_scale(ctx, heads(w.q_w, w.q_b, f), s);
    ggml_tensor * k = ggml_scale(ctx, heads(w.k_w, w.k_b, f_pad), s);
    ggml_tensor * v = heads(w.v_w, w.v_b, f_pad);
    ggml_tensor * att = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), key_mask, 1.0f, 0.0f); // [f_k, f_q, H]
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [f_k, h, H]
    ggml_tensor * c = ggml_mul_mat(ctx, vt, att);                                              // [h, f_q, H]
    c = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3)), D, f);
    ggml_tensor * o = graph::linear(ctx, c, w.out_w, w.out_b);
    ggml_tensor * y = graph::layer_norm(ctx, ggml_add(ctx, o, x), w.norm_1_w, w.norm_1_b);
    ggml_tensor * z = graph::linear(ctx, ggml_relu(ctx, graph::linear(ctx, y, w.ff_in_w, w.ff_in_b)),
                                    w.ff_out_w, w.ff_out_b);
    return graph::layer_norm(ctx, ggml_add(ctx, z, y), w.norm_2_w, w.norm_2_b);
}

// The projection, transformer and head over encoder frames x [E, f]: probabilities [S, f].
ggml_tensor * build_head(ggml_context * ctx, const SortformerWeights & w, ggml_tensor * x, int f) {
    const HeadWeights & hw = w.head;
    ggml_tensor * y = graph::linear(ctx, x, hw.encoder_proj_w, hw.encoder_proj_b);
    ggml_set_name(y, "diar.encoder_proj.out");
    // Padded key frames get -inf scores; one mask serves every block.
    const int f_pad = (f + 7) / 8 * 8;
    ggml_tensor * key_mask = nullptr;
    if (f_pad > f) {
        ggml_tensor * keep = ggml_fill(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f, f), 0.0f);
        ggml_tensor * drop = ggml_fill(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f_pad - f, f),
                                       -std::numeric_limits<float>::infinity());
        key_mask = ggml_concat(ctx, keep, drop, 0); // [f_pad, f]
    }
    for (const TransformerLayerWeights & l : hw.layers) {
        y = build_transformer_block(ctx, l, y, w.hp.tf_d_model, w.hp.tf_n_heads, f, key_mask);
    }
    ggml_set_name(y, "diar.transformer.out");
    y = ggml_relu(ctx, y);
    y = ggml_relu(ctx, graph::linear(ctx, y, hw.fc1_w, hw.fc1_b));
    y = ggml_sigmoid(ctx, graph::linear(ctx, y, hw.single_spk_head_w, hw.single_spk_head_b));
    ggml_set_name(y, "diar.preds");
    return y;
}

} // namespace murmex::sortformer
