// The windowed Q-Former projector: encoder frames cut into windows, one learned query per downsample_rate
// frames (started from the window's averaged frames) attending to its window through cross-attention
// blocks, each query one audio token in the language model's width.
#include "arch/granite_nar/granite_nar.h"

#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>

namespace murmex::granite_nar {
namespace {

using graph::layer_norm_eps;
using graph::linear;

constexpr size_t projector_nodes = 4096;

// x [N, L, n_win] -> [d, L, h, n_win]
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int64_t h) {
    const int64_t d = x->ne[0] / h;
    return ggml_permute(ctx, ggml_reshape_4d(ctx, x, d, h, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

// The tanh form of GELU in F32; ggml_gelu reads it from a half-precision table, off by about 1e-3.
ggml_tensor * gelu_tanh(ggml_context * ctx, ggml_tensor * x) {
    constexpr float sqrt_2_over_pi = 0.7978845608028654f;
    ggml_tensor * cubic = ggml_mul(ctx, x, ggml_mul(ctx, x, x));
    ggml_tensor * inner =
        ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, cubic, 0.044715f)), sqrt_2_over_pi);
    return ggml_mul(ctx, x, ggml_scale_bias(ctx, ggml_tanh(ctx, inner), 0.5f, 0.5f));
}

} // namespace

ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t) {
    ProjectorGraph g;
    const int64_t n = hp.prj_hidden;
    const int64_t h = hp.prj_heads;
    if (h < 1 || n % h != 0) {
        log(MURMEX_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
            hp.prj_heads);
        return g;
    }
    const int64_t win = hp.block_size;
    const int64_t r = hp.downsample_rate;
    if (ctx == nullptr || t < 1 || win < 1 || r < 1 || win % r != 0) {
        log(MURMEX_LOG_ERROR, "granite_nar projector: invalid arg (T=%d)", t);
        return g;
    }
    const int64_t q_count = win / r;
    const int64_t gw = hp.prj_encoder_dim;
    const int64_t s = static_cast<int64_t>(w.prj_layer_norm_w.size());
    const float eps = hp.prj_eps;
    g.windows = static_cast<int32_t>((t + win - 1) / win);
    g.pad = static_cast<int32_t>(g.windows * win - t);
    g.tokens = static_cast<int32_t>(g.windows * q_count);
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, gw * s, t);
    ggml_set_name(g.enc_in, "proj.enc_in");
    ggml_set_input(g.enc_in);

    ggml_tensor * x = nullptr;
    for (int64_t i = 0; i < s; ++i) {
        ggml_tensor * slice = ggml_view_2d(ctx, g.enc_in, gw, t, g.enc_in->nb[1], i * gw * sizeof(float));
        ggml_tensor * normed =
            layer_norm_eps(ctx, ggml_cont(ctx, slice), w.prj_layer_norm_w[static_cast<size_t>(i)],
                           w.prj_layer_norm_b[static_cast<size_t>(i)], eps);
        x = x == nullptr ? normed : ggml_concat(ctx, x, normed, 0);
    }
    x = gelu_tanh(ctx, linear(ctx, x, w.prj_layer_projector_w, w.prj_layer_projector_b)); // [N, T]
    if (g.pad > 0) {
        g.pad_zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, g.pad);
        ggml_set_name(g.pad_zero, "proj.t_pad_zero");
        ggml_set_input(g.pad_zero);
        x = ggml_concat(ctx, x, g.pad_zero, 1);
    }
    ggml_tensor * windows = ggml_reshape_3d(ctx, x, n, win, g.windows);
    ggml_tensor * kv = ggml_add(ctx, windows, graph::to_f32(ctx, w.prj_window_positions));
    // Query q of a window starts as the mean of its frames q·r … q·r + r − 1.
    ggml_tensor * groups =
        ggml_permute(ctx, ggml_reshape_4d(ctx, windows, n, r, q_count, g.windows), 1, 0, 2, 3);
    ggml_tensor * b = ggml_reshape_3d(ctx, ggml_mean(ctx, ggml_cont(ctx, groups)), n, q_count, g.windows);
    b = ggml_add(ctx, b, graph::to_f32(ctx, w.prj_query));
    const float scale = 1.0f / std::sqrt(static_cast<float>(n / h));
    for (const ProjectorBlockWeights & blk : w.projector) {
        ggml_tensor * f = layer_norm_eps(ctx, b, blk.norm_attn_w, blk.norm_attn_b, eps);
        ggml_tensor * q = heads(ctx, linear(ctx, f, blk.q_w, blk.q_b), h); // [d, Q, h, n_win]
        ggml_tensor * k = ggml_cont(ctx, heads(ctx, linear(ctx, kv, blk.k_w, blk.k_b), h));
        ggml_tensor * v = heads(ctx, linear(ctx, kv, blk.v_w, blk.v_b), h); // [d, W, h, n_win]
        ggml_tensor * p =
            ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f); // [W, Q, h, n_win]
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));       // [W, d, h, n_win]
        ggml_tensor * o =
            ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3)); // [d, h, Q, n_win]
        o = linear(ctx, ggml_reshape_3d(ctx, o, n, q_count, g.windows), blk.o_w, blk.o_b);
        ggml_tensor * mixed = ggml_add(ctx, b, o);
        ggml_tensor * ff = layer_norm_eps(ctx, mixed, blk.norm_ffn_w, blk.norm_ffn_b, eps);
        ff = linear(ctx, ggml_silu(ctx, linear(ctx, ff, blk.fc1_w, blk.fc1_b)), blk.fc2_w, blk.fc2_b);
        b = ggml_add(ctx, mixed, ff);
    }
    g.qformer_out = b;
    ggml_set_name(g.qformer_out, "proj.qformer.out");
    dump_mark_output(g.qformer_out);
    ggml_tensor * out = layer_norm_eps(ctx, b, w.prj_out_norm_w, w.prj_out_norm_b, eps);
    out = linear(ctx, out, w.prj_out_linear_w, w.prj_out_linear_b);
    g.out = ggml_reshape_2d(ctx, out, out->ne[0], g.tokens);
    ggml_set_name(g.out, "proj.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, projector_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return ProjectorGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace murmex::granite_nar
