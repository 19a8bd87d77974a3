// The network after the features as one graph over T frames: block 0 as one product over im2col rows,
// three SE-Res2Net blocks, feature aggregation, attentive statistics pooling, embedding and classifier.

#include "arch/ecapa_tdnn/session.h"

#include "blocks/graph_ops.h"
#include "core/dump.h"

#include <algorithm>
#include <cfloat>
#include <string>

namespace murmex::ecapa_tdnn {

namespace {

using graph::mul_mat_f32;

// Adds the bias, applies ReLU, then scales and shifts each channel. The order matters: with bias
// 1, scale 2 and shift 3, an input of -4 becomes 0 after the ReLU and 3 at the end, so outputs are
// not bound to be positive or zero.
ggml_tensor * affine_relu(ggml_context * ctx, const Unit & u, ggml_tensor * y) {
    y = ggml_relu(ctx, ggml_add(ctx, y, u.bias));
    return ggml_add(ctx, ggml_mul(ctx, y, u.scale), u.shift);
}

// Names a stage output and, when dumping, keeps it (and the tensor a view shows) past the compute.
ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    dump_mark_output(t->view_src);
    return dump_mark_output(t);
}

// Mean over frames of {channels, T}: {channels, 1}.
ggml_tensor * time_mean(ggml_context * ctx, ggml_tensor * x) {
    // ggml_mean averages along the first dimension, so frames are moved there first. The reshape
    // gives one column that broadcasts over frames.
    ggml_tensor * m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));
    return ggml_reshape_2d(ctx, m, x->ne[0], 1);
}

// Sum over frames of time-major {T, channels}: {channels, 1}.
ggml_tensor * time_sum(ggml_context * ctx, ggml_tensor * x_time_major) {
    return ggml_reshape_2d(ctx, ggml_sum_rows(ctx, x_time_major), x_time_major->ne[1], 1);
}

// Splits the channels of h into res2net_scale chunks of W. Chunk 0 has no branch and passes
// through; each later chunk adds the output of the branch before it, is padded by reflection and
// convolved over time, then written back. The branches therefore form a chain and cannot be
// reordered.
ggml_tensor * res2net(ggml_context * ctx, const Geometry & g, const Res2Block & b, int n, ggml_tensor * h,
                      ggml_tensor * reflect, ggml_tensor * chunk_ids, int32_t T) {
    const int64_t W = g.W();
    const int64_t k = g.kernels[n];
    const int64_t dil = g.dilations[n];
    const size_t row = h->nb[1];
    ggml_tensor * chunks = ggml_reshape_3d(ctx, h, W, res2net_scale, T);
    ggml_tensor * previous = nullptr;
    for (int j = 1; j < res2net_scale; ++j) {
        // Row stride and offset together pick channels j * W to (j + 1) * W - 1 of every frame.
        // The offset counts in floats, so h has to be F32.
        ggml_tensor * u = ggml_view_2d(ctx, h, W, T, row, static_cast<size_t>(j * W) * sizeof(float));
        u = previous == nullptr ? ggml_cont(ctx, u) : ggml_add(ctx, u, previous);
        // Padding is a gather: reflect lists which frame to copy into each of the T + 2 pad
        // positions.
        ggml_tensor * padded = ggml_get_rows(ctx, u, reflect); // {W, T + 2 pad}
        const Unit & branch = b.branch[j - 1];
        ggml_tensor * conv = nullptr;
        // The dilated convolution is a sum of k matrix products, one per tap, each over frames
        // shifted by i * dil. With k = 3 and dil = 2 the padding is 2 and the shifts are 0, 2 and
        // 4, so output frame t sees frames t - 2, t and t + 2. The last view ends exactly at the
        // end of the padded frames.
        for (int64_t i = 0; i < k; ++i) {
            ggml_tensor * tap = ggml_view_2d(ctx, branch.weight, W, W, branch.weight->nb[1],
                                             static_cast<size_t>(i) * branch.weight->nb[2]);
            ggml_tensor * frames =
                ggml_view_2d(ctx, padded, W, T, padded->nb[1], static_cast<size_t>(i * dil) * padded->nb[1]);
            ggml_tensor * product = mul_mat_f32(ctx, tap, frames);
            conv = conv == nullptr ? product : ggml_add(ctx, conv, product);
        }
        previous = affine_relu(ctx, branch, conv);
        ggml_tensor * id = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(j) * sizeof(int32_t));
        // ggml_set_rows returns a view of its target, so this overwrites a chunk inside h. That is
        // harmless to the chain: this branch has already read its chunk, and later ones read their
        // own chunks and previous.
        chunks = ggml_set_rows(ctx, chunks, ggml_reshape_3d(ctx, previous, W, 1, T), id);
    }
    return ggml_reshape_2d(ctx, chunks, g.C(), T);
}

ggml_tensor * se_res2_block(ggml_context * ctx, const Geometry & g, const Res2Block & b, int n, ggml_tensor * x,
                            ggml_tensor * reflect, ggml_tensor * chunk_ids, int32_t T) {
    ggml_tensor * h = tdnn_1x1(ctx, b.tdnn1, x);
    if (n == 1 && dump_enabled()) {
        // Dumps a copy, because res2net writes its results into the memory of h.
        named(ggml_cont(ctx, h), "enc.blk.1.tdnn1.out");
    }
    ggml_tensor * r = res2net(ctx, g, b, n, h, reflect, chunk_ids, T);
    if (n == 1) {
        named(r, "enc.blk.1.res2.out");
    }
    ggml_tensor * z = tdnn_1x1(ctx, b.tdnn2, r);
    // Squeeze and excitation: the mean over frames passes two small layers and a sigmoid, giving
    // one factor between 0 and 1 per channel. It has one column, so a factor of 0.5 halves that
    // channel in all frames.
    ggml_tensor * s = time_mean(ctx, z);
    ggml_tensor * e = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, b.se_c1_weight, s), b.se_c1_bias));
    ggml_tensor * gate = ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32(ctx, b.se_c2_weight, e), b.se_c2_bias));
    z = ggml_mul(ctx, z, gate);
    if (n == 1) {
        named(z, "enc.blk.1.se.out");
    }
    // The residual sum needs equal channel counts in and out, which the geometry check enforces.
    return named(ggml_add(ctx, z, x), ("enc.blk." + std::to_string(n) + ".out").c_str());
}

} // namespace

// A kernel of one frame needs no padding or taps, so the convolution is a plain product applied to
// each frame.
ggml_tensor * tdnn_1x1(ggml_context * ctx, const Unit & unit, ggml_tensor * x) {
    return affine_relu(ctx, unit, mul_mat_f32(ctx, unit.weight, x));
}

// Upper estimate of the node count. A tap costs four nodes (two views, a product, a sum) and each
// branch has 16 more for the rest. Seven branches and kernels of 3 give 256 + 3 * 7 * 28 = 844, so
// the floor of 2048 applies; long kernels go above it.
int graph_size(const Geometry & g) {
    int64_t nodes = 256;
    for (int n = 1; n <= n_res2_blocks; ++n) {
        nodes += int64_t{n_branches} * (4 * g.kernels[n] + 16);
    }
    return static_cast<int>(std::max<int64_t>(2048, nodes));
}

// Builds the graph for exactly T frames; another length needs a new graph. The tensors marked as
// inputs hold no data yet and must be filled before computing.
Graph build_graph(ggml_context * ctx, const Model & model, int32_t T) {
    const Geometry & g = model.geometry;
    const Weights & w = model.weights;
    Graph out;
    out.im2col = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, g.K(), T);
    ggml_set_name(out.im2col, "fe.mel.im2col");
    ggml_set_input(out.im2col);
    for (int n = 1; n <= n_res2_blocks; ++n) {
        out.reflect[n - 1] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{T} + 2 * int64_t{g.pad(n)});
        ggml_set_name(out.reflect[n - 1], ("reflect.idx." + std::to_string(n - 1)).c_str());
        ggml_set_input(out.reflect[n - 1]);
    }
    out.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, res2net_scale);
    ggml_set_name(out.chunk_ids, "res2.chunk_ids");
    ggml_set_input(out.chunk_ids);

    ggml_tensor * x = affine_relu(ctx, w.block0, mul_mat_f32(ctx, w.block0_im2col, out.im2col));
    named(x, "enc.blk.0.out");
    ggml_tensor * block_out[n_res2_blocks] = {};
    for (int n = 1; n <= n_res2_blocks; ++n) {
        x = se_res2_block(ctx, g, w.blocks[n - 1], n, x, out.reflect[n - 1], out.chunk_ids, T);
        block_out[n - 1] = x;
    }

    // Summing three products equals one product over the concatenated block outputs, without
    // building that concatenation.
    ggml_tensor * mix = mul_mat_f32(ctx, w.mfa_w[0], block_out[0]);
    mix = ggml_add(ctx, mix, mul_mat_f32(ctx, w.mfa_w[1], block_out[1]));
    mix = ggml_add(ctx, mix, mul_mat_f32(ctx, w.mfa_w[2], block_out[2]));
    ggml_tensor * m = ggml_relu(ctx, ggml_add(ctx, mix, w.mfa_bias));
    m = named(ggml_add(ctx, ggml_mul(ctx, m, w.mfa_scale), w.mfa_shift), "enc.mfa.out"); // {3C, T}

    // Attentive statistics pooling with the utterance's mean and deviation as global context.
    const float eps = g.asp_eps;
    ggml_tensor * mu = time_mean(ctx, m);                                    // {3C, 1}
    ggml_tensor * delta = ggml_sub(ctx, m, mu);                              // {3C, T}
    ggml_tensor * delta_t = ggml_cont(ctx, ggml_transpose(ctx, delta));      // {T, 3C}
    ggml_tensor * var0 = ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_sqr(ctx, delta_t)), m->ne[0], 1);
    // The floor keeps rounding from putting a negative value under the root; a channel that never
    // changes gets sqrt(eps).
    ggml_tensor * sigma = ggml_sqrt(ctx, ggml_clamp(ctx, var0, eps, FLT_MAX));
    ggml_tensor * a = mul_mat_f32(ctx, w.asp_x, m);
    // The products with mu and sigma have a single column, which broadcasts over the frames of a.
    a = ggml_add(ctx, a, mul_mat_f32(ctx, w.asp_mean, mu));
    a = ggml_add(ctx, a, mul_mat_f32(ctx, w.asp_std, sigma));
    a = ggml_relu(ctx, ggml_add(ctx, a, w.asp_bias));
    a = ggml_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, a, w.asp_scale), w.asp_shift)); // {A, T}
    ggml_tensor * attn = mul_mat_f32(ctx, w.attn_weight, a);                        // {3C, T}
    if (dump_enabled()) {
        // The bias shifts every frame of a channel alike, so the softmax over time never needs it.
        named(ggml_add(ctx, attn, w.attn_bias), "enc.asp.attn_logits");
    }
    // Frames come first so that the softmax runs over time: the weights of each channel sum to 1.
    ggml_tensor * alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, attn))); // {T, 3C}
    ggml_tensor * r = time_sum(ctx, ggml_mul(ctx, alpha, delta_t));
    ggml_tensor * second = time_sum(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, delta_t)));
    // The statistics are taken on deviations from mu and moved back here. For values 1 and 3 with
    // weights 0.25 and 0.75, mu is 2, r is 0.5 and second is 1, so the mean is 2.5 and the
    // variance 1 - 0.25 = 0.75.
    ggml_tensor * mean = ggml_add(ctx, mu, r);
    ggml_tensor * variance = ggml_sub(ctx, second, ggml_sqr(ctx, r));
    ggml_tensor * stddev = ggml_sqrt(ctx, ggml_clamp(ctx, variance, eps, FLT_MAX));
    ggml_tensor * pooled = named(ggml_concat(ctx, mean, stddev, 0), "enc.asp.out"); // {6C, 1}

    ggml_tensor * emb = named(ggml_add(ctx, mul_mat_f32(ctx, w.fc_weight, pooled), w.fc_bias), "enc.emb");
    // Not in place, so the embedding in emb keeps its values.
    ggml_tensor * hidden = ggml_leaky_relu(ctx, emb, g.leaky_slope, false);
    hidden = ggml_add(ctx, mul_mat_f32(ctx, w.cls_l1_weight, hidden), w.cls_l1_bias);
    hidden = named(ggml_leaky_relu(ctx, hidden, g.leaky_slope, false), "cls.hidden");
    out.logits = ggml_add(ctx, mul_mat_f32(ctx, w.cls_out_weight, hidden), w.cls_out_bias);
    ggml_set_name(out.logits, "cls.logits_raw");
    ggml_set_output(out.logits);

    out.graph = ggml_new_graph_custom(ctx, graph_size(g), false);
    // Dump tensors such as enc.asp.attn_logits do not feed the logits and would stay uncomputed if
    // only the logits were expanded. Walking in creation order also puts the copy of the first
    // block's tdnn1 output ahead of the row writes that overwrite its source.
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if ((t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0 && t != out.logits) {
            ggml_build_forward_expand(out.graph, t);
        }
    }
    ggml_build_forward_expand(out.graph, out.logits);
    return out;
}

} // namespace murmex::ecapa_tdnn
