// The Whisper-style encoder over one mel chunk, and the adaptor that merges audio_merge_size frames into one
// decoder-width audio token.
#include "arch/moss/graphs.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>

namespace murmex::moss {
namespace {

using graph::mul_mat_f32;

// Node limits for the two graphs. The encoder's must cover all blocks, and the manual attention
// path adds more nodes per block than the flash one.
constexpr size_t encoder_nodes = 8192;
constexpr size_t adaptor_nodes = 2048;

// x [E, T]; bidirectional self-attention of one block.
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const EncoderBlockWeights & l, int n_heads,
                             bool flash) {
    // For a width of 1280 and 20 heads, h is 64 and the scale 1/√64 = 0.125. The width must be
    // divisible by n_heads, or the reshape in heads fails.
    const int64_t e = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t h = e / n_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    // Splits the width into heads and moves time before the head index, so that attention runs
    // over time separately for each head. The permute only changes strides, which is why its
    // results go through ggml_cont before use.
    const auto heads = [&](ggml_tensor * v) {
        return ggml_permute(ctx, ggml_reshape_3d(ctx, v, h, n_heads, t), 0, 2, 1, 3); // [h, T, H]
    };
    ggml_tensor * q = heads(ggml_add(ctx, mul_mat_f32(ctx, l.q_w, x), l.q_b));
    // The key projection has no bias, unlike query, value and output.
    ggml_tensor * k = heads(mul_mat_f32(ctx, l.k_w, x));
    ggml_tensor * v = heads(ggml_add(ctx, mul_mat_f32(ctx, l.v_w, x), l.v_b));
    ggml_tensor * out = nullptr;
    if (flash) {
        out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, scale,
                                  0.0f, 0.0f); // [h, H, T]
        // Asks for 32-bit precision in the attention, where a backend might otherwise compute in
        // half precision.
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // ggml_mul_mat(k, q) puts keys in the first dimension and queries in the second. The
        // softmax runs over the first, so each query's weights over all keys sum to 1; the scale
        // is applied inside it, before the exponentials.
        ggml_tensor * kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q)); // [T, T, H]
        kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so the values need time
        // there to be weighted by kq. The product [h, T, H] is permuted to [h, H, T], the layout
        // the flash path returns.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, h, H]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));
    }
    out = ggml_reshape_2d(ctx, out, e, t);
    return ggml_add(ctx, mul_mat_f32(ctx, l.out_w, out), l.out_b);
}

// Pre-norm block: attention and the two-layer feed-forward each read a normalised copy, and their
// result is added to the unnormalised input. Width and length stay the same, so blocks can be
// chained.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderBlockWeights & l, int n_heads,
                            bool flash) {
    ggml_tensor * r = ggml_add(
        ctx, x, self_attention(ctx, graph::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, n_heads, flash));
    ggml_tensor * n = graph::layer_norm(ctx, r, l.norm_ffn_w, l.norm_ffn_b);
    ggml_tensor * f = graph::gelu_erf(ctx, ggml_add(ctx, mul_mat_f32(ctx, l.fc1_w, n), l.fc1_b));
    return ggml_add(ctx, r, ggml_add(ctx, mul_mat_f32(ctx, l.fc2_w, f), l.fc2_b));
}

// conv output [T', E] plus a bias per channel, through the exact GELU.
ggml_tensor * bias_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias, int64_t e) {
    x = ggml_reshape_2d(ctx, x, x->ne[0], e);
    // The bias becomes [1, E] so that it broadcasts over time. As a plain vector of E it would be
    // matched against the time dimension, which comes first here.
    return graph::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, e)));
}

} // namespace

// Builds the encoder for n_mel_frames frames and returns one output column for every two of them.
// An odd count, or one that gives more columns than there are learned positions, is refused with a
// null graph.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                 int n_mel_frames, bool use_flash) {
    EncoderGraph out;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log(MURMEX_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    // The second convolution halves the time axis, so 3000 mel frames become 1500 columns. The
    // count must agree with the convolution's result, as the position embeddings are cut to it.
    const int t_enc = n_mel_frames / 2;
    if (t_enc > hp.max_source_positions) {
        log(MURMEX_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
            hp.max_source_positions);
        return out;
    }
    const int64_t e = hp.enc_d_model;
    // Time is the first dimension, so the buffer uploaded here holds all frames of one mel bin
    // before the next bin.
    ggml_tensor * mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mel_bins);
    ggml_set_name(mel, "enc.mel.in");
    ggml_set_input(mel);
    ggml_tensor * x = bias_gelu(ctx, graph::conv1d(ctx, w.conv0_w, mel, 1, 1, 1), w.conv0_b, e);
    x = bias_gelu(ctx, graph::conv1d(ctx, w.conv1_w, x, 2, 1, 1), w.conv1_b, e);
    // The convolutions work with time first, the blocks with width first; the transpose is made
    // contiguous for the operations that follow.
    x = ggml_cont(ctx, ggml_transpose(ctx, x)); // [E, T_enc]
    ggml_tensor * pos = w.pos_emb;
    if (t_enc != hp.max_source_positions) {
        // A shorter chunk uses the first t_enc position embeddings, through a view that shares the
        // weight's memory.
        pos = ggml_view_2d(ctx, w.pos_emb, e, t_enc, w.pos_emb->nb[1], 0);
    }
    x = ggml_add(ctx, x, pos);
    ggml_set_name(x, "enc.pos_add.out");
    out.pos_add = dump_mark_output(x);
    const int n_layers = static_cast<int>(w.enc_blocks.size());
    char name[64];
    for (int i = 0; i < n_layers; ++i) {
        x = encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], hp.enc_n_heads, use_flash);
        if (i == 0 || i == n_layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            ggml_set_name(x, name);
            dump_mark_output(x);
            (i == 0 ? out.block_first : out.block_last) = x;
        }
    }
    // With one block the loop fills block_first alone. With none, both stay null and the loop at
    // the end skips them.
    if (out.block_last == nullptr) {
        out.block_last = out.block_first;
    }
    x = graph::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
    ggml_set_name(x, "enc.ln_post.out");
    dump_mark_output(x);
    ggml_set_output(x);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(gf, x);
    for (ggml_tensor * t : {out.pos_add, out.block_first, out.block_last}) {
        if (t != nullptr) {
            ggml_build_forward_expand(gf, t);
        }
    }
    out.mel_in = mel;
    out.out = out.final_norm = x;
    out.graph = gf;
    return out;
}

// Builds the projection from t_trim encoder frames to t_trim / merge columns of decoder width. A
// count that is not a multiple of the merge size is refused, since the last token would be
// incomplete.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int t_trim) {
    AdaptorGraph out;
    const int merge = hp.audio_merge_size;
    if (ctx == nullptr || t_trim < 1 || merge < 1 || t_trim % merge != 0) {
        log(MURMEX_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", t_trim, merge);
        return out;
    }
    const int t_enc = t_trim / merge;
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, t_trim);
    ggml_set_name(in, "enc.merge.in");
    ggml_set_input(in);
    // Consecutive frames side by side, earliest first: a plain reshape of the frame-major rows.
    ggml_tensor * merged = ggml_cont(ctx, ggml_reshape_2d(ctx, in, int64_t{merge} * hp.enc_d_model, t_enc));
    ggml_set_name(merged, "enc.merge.out");
    dump_mark_output(merged);
    ggml_tensor * y = ggml_silu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.adaptor_fc1_w, merged), w.adaptor_fc1_b));
    y = ggml_add(ctx, mul_mat_f32(ctx, w.adaptor_fc2_w, y), w.adaptor_fc2_b);
    // ggml_norm subtracts the mean and divides by the deviation, so this is a layer norm with
    // learned scale and offset, not the decoder's RMS norm, although it uses the same epsilon.
    y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.rms_norm_eps), w.adaptor_norm_w), w.adaptor_norm_b);
    ggml_set_name(y, "enc.adaptor.out");
    dump_mark_output(y);
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, adaptor_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return AdaptorGraph{};
    }
    ggml_build_forward_expand(gf, y);
    ggml_build_forward_expand(gf, merged);
    out.merge_in = in;
    out.out = y;
    out.merged = merged;
    out.graph = gf;
    out.t_enc = t_enc;
    return out;
}

} // namespace murmex::moss
