// The windowed Q-Former projector: learned queries attend to each window of encoder frames on their own,
// and every query output becomes one audio token of the decoder's width.
#include "arch/granite/graphs.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>

namespace murmex::granite {
namespace {

using graph::linear;

// Builds the projector as a ggml graph without computing it. build_projector_graph checks the
// sizes, pads the T encoder frames to whole windows and folds them so that the window index
// becomes the batch dimension, which is what keeps windows apart inside multi_head_attention. The
// same queries start in each window and pass through the Q-Former blocks, then all windows are
// flattened into one row list and projected. Whoever runs the graph fills enc_in, and enc_pad when
// there is padding, once the graph is allocated.
constexpr size_t projector_nodes = 4096;

} // namespace

// Takes q, k and v as [heads * head_dim, n, batch] and returns [heads * head_dim, nq, batch]. Keys
// and values must share their length and batch, since both are reshaped with k's sizes. No mask is
// applied.
ggml_tensor * multi_head_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   int heads, int head_dim) {
    const int64_t nq = q->ne[1];
    const int64_t nk = k->ne[1];
    const int64_t batch = q->ne[2];
    // [d, n, h, B]
    ggml_tensor * qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, head_dim, heads, nq, batch), 0, 2, 1, 3);
    ggml_tensor * kh =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, head_dim, heads, nk, batch), 0, 2, 1, 3));
    // The key axis goes first here because ggml_mul_mat sums over the first dimension, so the
    // product with probs below adds up the values over the nk keys.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, head_dim, heads, nk, batch),
                                                   1, 2, 0, 3)); // [nk, d, h, B]
    // Summing over head_dim leaves [nk, nq, h, B]. With a head_dim of 64 the scores are multiplied
    // by 1/8.
    ggml_tensor * scores =
        ggml_scale(ctx, ggml_mul_mat(ctx, kh, qh), 1.0f / std::sqrt(static_cast<float>(head_dim)));
    ggml_tensor * probs = ggml_soft_max(ctx, scores);         // [nk, nq, h, B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);         // [d, nq, h, B]
    // Puts each query's heads side by side again; the copy is needed because ggml_reshape_3d wants
    // contiguous data.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)); // [d, h, nq, B]
    return ggml_reshape_3d(ctx, out, int64_t{heads} * head_dim, nq, batch);
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t) {
    ProjectorGraph g;
    const ProjectorHParams & p = hp.projector;
    const int32_t heads = p.n_heads;
    // The division rounds down, and the check below multiplies back to find a remainder: 1000 / 16
    // gives 62, and 16 * 62 = 992 is not 1000, so it is refused.
    const int32_t dq = heads > 0 ? p.hidden / heads : 0;
    if (heads < 1 || p.hidden != heads * dq) {
        log(MURMEX_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", p.hidden,
            heads);
        return g;
    }
    const int32_t win = hp.window_size;
    const int32_t nq = queries_per_window(hp);
    // The query count must be a multiple of 3 because the query weight is reshaped to 3 rows and
    // then repeated up to nq.
    if (ctx == nullptr || t < 1 || win < 1 || nq < 1 || nq % 3 != 0) {
        log(MURMEX_LOG_ERROR, "granite projector: invalid arg (T=%d, window=%d, queries=%d)", t, win, nq);
        return g;
    }
    // Rounds up to whole windows. With t = 31, win = 15 and nq = 3 this gives nw = 3, n_audio = 9
    // and pad = 45 - 31 = 14.
    g.nw = (t + win - 1) / win;
    g.n_audio = g.nw * nq;
    g.pad = win * g.nw - t;
    const int64_t ec = p.encoder_hidden_size;
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ec, t);
    graph::set_name(g.enc_in, "proj.enc_in");
    ggml_set_input(g.enc_in);
    ggml_tensor * e = g.enc_in;
    if (g.pad > 0) {
        g.enc_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ec, g.pad);
        graph::set_name(g.enc_pad, "proj.enc_pad");
        ggml_set_input(g.enc_pad);
        e = ggml_concat(ctx, e, g.enc_pad, 1);
    }
    e = ggml_reshape_3d(ctx, e, ec, win, g.nw);

    const float eps = p.layer_norm_eps;
    const auto norm = [&](ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
        return graph::layer_norm_eps(ctx, x, weight, bias, eps);
    };
    ggml_tensor * queries = ggml_reshape_2d(ctx, graph::to_f32(ctx, w.query), p.hidden, 3);
    queries = norm(queries, w.qformer_norm_w, w.qformer_norm_b);
    ggml_tensor * m = ggml_repeat_4d(ctx, queries, p.hidden, nq, g.nw, 1);
    m = ggml_reshape_3d(ctx, m, p.hidden, nq, g.nw);
    // Each of the three sublayers adds its input back and normalizes after the sum, so the order
    // of add and norm must stay as it is.
    for (const QFormerBlockWeights & b : w.qformer) {
        ggml_tensor * s = multi_head_attention(ctx, linear(ctx, m, b.self_q_w, b.self_q_b),
                                               linear(ctx, m, b.self_k_w, b.self_k_b),
                                               linear(ctx, m, b.self_v_w, b.self_v_b), heads, dq);
        m = norm(ggml_add(ctx, linear(ctx, s, b.self_out_w, b.self_out_b), m), b.norm_self_w, b.norm_self_b);
        // Queries come from m and keys and values from e; both have nw as their third dimension,
        // so window i's queries see window i's frames alone.
        ggml_tensor * c = multi_head_attention(ctx, linear(ctx, m, b.cross_q_w, b.cross_q_b),
                                               linear(ctx, e, b.cross_k_w, b.cross_k_b),
                                               linear(ctx, e, b.cross_v_w, b.cross_v_b), heads, dq);
        m = norm(ggml_add(ctx, linear(ctx, c, b.cross_out_w, b.cross_out_b), m), b.norm_cross_w,
                 b.norm_cross_b);
        ggml_tensor * f = linear(ctx, graph::gelu_erf(ctx, linear(ctx, m, b.ffn_up_w, b.ffn_up_b)),
                                 b.ffn_down_w, b.ffn_down_b);
        m = norm(ggml_add(ctx, f, m), b.norm_ffn_w, b.norm_ffn_b);
    }
    graph::set_name(m, "proj.qformer.out");
    g.qformer_out = dump_mark_output(m);
    // Joins the windows in time order into nq * nw rows, which equals n_audio.
    ggml_tensor * out =
        linear(ctx, ggml_reshape_2d(ctx, m, p.hidden, int64_t{nq} * g.nw), w.proj_linear_w, w.proj_linear_b);
    graph::set_name(out, "proj.out");
    ggml_set_output(out);
    g.output = out;
    g.graph = ggml_new_graph_custom(ctx, projector_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return ProjectorGraph{};
    }
    ggml_build_forward_expand(g.graph, out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace murmex::granite
