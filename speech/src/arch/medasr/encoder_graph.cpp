// The MedASR encoder graph: dense and strided-convolution subsampler, rotary conformer blocks, CTC head.
#include "arch/medasr/encoder_graph.h"

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>

namespace murmex::medasr {
namespace {

using graph::mul_mat_f32;

// Wraps an expression where it stands: sets the name, if one is given, before the dump mark and
// returns the marked tensor for the next step.
ggml_tensor * keep(ggml_tensor * t, const char * name = nullptr) {
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    return dump_mark_output(t);
}

// Layer norm with a learned scale and no bias. ggml_norm works along ne[0], so the channels must
// be the innermost dimension of x.
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
}

// w0 · x + w1 · h, a multiplication skipped when its weight is exactly 1.
ggml_tensor * weighted_sum(ggml_context * ctx, ggml_tensor * x, float w0, ggml_tensor * h, float w1) {
    if (w0 != 1.0f) {
        x = ggml_scale(ctx, x, w0);
    }
    if (w1 != 1.0f) {
        h = ggml_scale(ctx, h, w1);
    }
    return ggml_add(ctx, x, h);
}

// Pre-norm feed-forward: widen, SiLU, narrow. The residual takes x as it came in, not its
// normalised copy, so the two weights apply to the raw input and to the branch.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const HParams & hp, ggml_tensor * norm_w,
                           ggml_tensor * up, ggml_tensor * down) {
    ggml_tensor * h = norm(ctx, x, norm_w, hp.layer_norm_eps);
    h = mul_mat_f32(ctx, down, ggml_silu(ctx, mul_mat_f32(ctx, up, h)));
    return weighted_sum(ctx, x, hp.ff_residual_w0, h, hp.ff_residual_w1);
}

ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const HParams & hp, const LayerWeights & l,
                             ggml_tensor * positions, ggml_tensor * pad_mask, bool flash) {
    const int64_t e = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t b = x->ne[2];
    const int64_t h = hp.n_heads;
    // read_hparams has checked that the heads divide the width and that d is even; the reshape to
    // [D, H, T, B] and the rotation depend on it.
    const int64_t d = e / h;
    ggml_tensor * a = norm(ctx, x, l.norm_attn, hp.layer_norm_eps);
    auto project = [&](ggml_tensor * w) { return ggml_reshape_4d(ctx, mul_mat_f32(ctx, w, a), d, h, t, b); };
    auto rotate = [&](ggml_tensor * y) {
        return ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX,
                             hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // The rotation comes before the permute because ggml_rope_ext takes its positions along ne[2],
    // which is time only while the layout is still [D, H, T, B]. Values are not rotated, as
    // position enters through the scores alone.
    ggml_tensor * q = ggml_permute(ctx, rotate(project(l.attn_q)), 0, 2, 1, 3); // [D, T, H, B]
    ggml_tensor * k = ggml_permute(ctx, rotate(project(l.attn_k)), 0, 2, 1, 3);
    ggml_tensor * v = ggml_permute(ctx, project(l.attn_v), 0, 2, 1, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor * o = nullptr;
    // The fused operation serves only inputs without padding. With a pad mask the scores are built
    // step by step below, so that the mask can be added to them directly.
    if (flash && pad_mask == nullptr) {
        o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [D, H, T, B]
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        o = ggml_reshape_3d(ctx, o, e, t, b);
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q)); // [T_k, T_q, H, B]
        if (pad_mask != nullptr) {
            // The [T, 1, 1, B] mask broadcasts over queries and heads, hiding padded keys. It is
            // added before ggml_soft_max_ext applies the scale, so its values are scaled too: with
            // d = 64 a finite entry shrinks to an eighth, while minus infinity stays as it is.
            scores = ggml_add(ctx, scores, pad_mask);
        }
        ggml_tensor * p = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over ne[0] of both operands, so the values need their key frames
        // innermost to match the probabilities.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T_k, D, H, B]
        o = ggml_mul_mat(ctx, vt, p);                                        // [D, T_q, H, B]
        // Brings the heads back beside their channels, so that the reshape joins D and H into one
        // width of e.
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [D, H, T, B]
        o = ggml_reshape_3d(ctx, o, e, t, b);
    }
    return ggml_add(ctx, x, mul_mat_f32(ctx, l.attn_o, o));
}

// Adapts this family's weights and settings to the shared conformer convolution block. Batch norm
// arrives already reduced to one scale and one shift per channel, and the block sees the
// normalised input while the residual keeps x.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const HParams & hp, const LayerWeights & l,
                          ggml_tensor * scale, ggml_tensor * shift, ggml_tensor * pad_mask, bool direct_pw) {
    ConformerLayerWeights w;
    w.pw1_w = l.conv_pointwise1;
    w.dw_w = l.conv_depthwise;
    w.pw2_w = l.conv_pointwise2;
    w.bn_scale = scale;
    w.bn_shift = shift;
    conformer::BlockConfig cfg;
    cfg.d_model = hp.hidden;
    cfg.n_heads = hp.n_heads;
    cfg.conv_kernel = hp.conv_kernel;
    cfg.conv_pad_mask = pad_mask;
    // "Same" padding, the extra frame of an even kernel after the input.
    cfg.conv_context_left = (hp.conv_kernel - 1) / 2;
    // A kernel of 32 gets 15 frames before and 16 after, one of 31 gets 15 on each side. The
    // padding adds up to kernel - 1, which keeps the frame count, and the residual sum needs that.
    cfg.conv_context_right = hp.conv_kernel - 1 - cfg.conv_context_left;
    cfg.switches.direct_pw_conv = direct_pw ? 1 : 0;
    cfg.switches.direct_dw_conv = 1;
    ggml_tensor * c = conformer::conv_module(ctx, norm(ctx, x, l.norm_conv, hp.layer_norm_eps), w, cfg);
    return weighted_sum(ctx, x, hp.conv_residual_w0, c, hp.conv_residual_w1);
}

// Dense layer, two strided convolutions, dense layer. The first reshape drops the singleton
// dimension of the mel input. The convolutions are unpadded, so the time length shrinks just as
// encoder_frames computes.
ggml_tensor * subsample(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * mel) {
    ggml_tensor * x = ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[3]);
    x = keep(ggml_relu(ctx, graph::linear(ctx, x, w.dense_0_w, w.dense_0_b)));
    // The convolutions run along ne[0], so time moves innermost for them and goes back behind the
    // channels before the last dense layer.
    x = ggml_cont(ctx, ggml_transpose(ctx, x)); // [T, E, B]
    for (const auto & [kernel, bias] :
         {std::pair{w.conv_0_w, w.conv_0_b}, std::pair{w.conv_1_w, w.conv_1_b}}) {
        x = graph::conv1d(ctx, kernel, x, hp.sub_stride, 0, 1);
        // As [1, C] the bias broadcasts over time, one value per channel.
        x = keep(ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias)))));
    }
    x = ggml_cont(ctx, ggml_transpose(ctx, x)); // [C_s, T_enc, B]
    ggml_tensor * dense_1 = w.dense_1_w;
    // F32 and F16 weights are used as stored; any other type, a quantised one for example, is
    // expanded to F32 first.
    if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) {
        dense_1 = graph::to_f32(ctx, dense_1);
    }
    return keep(graph::linear(ctx, x, dense_1, w.dense_1_b), "enc.subsampling.out");
}

} // namespace

// Gives 0 when not even one full kernel fits, and for a stride below 1, which also keeps the
// division from a zero divisor.
int32_t conv_out_frames(int32_t n, int32_t kernel, int32_t stride) {
    if (n < kernel || stride < 1) {
        return 0;
    }
    return (n - kernel) / stride + 1;
}

// Applies the formula once for each of the two convolutions. With kernel 5 and stride 2, 100 mel
// frames become 95 / 2 + 1 = 48 and then 43 / 2 + 1 = 22 encoder frames. Input too short for
// either convolution gives 0.
int32_t encoder_frames(const HParams & hp, int32_t mel_frames) {
    return conv_out_frames(conv_out_frames(mel_frames, hp.sub_kernel, hp.sub_stride), hp.sub_kernel,
                           hp.sub_stride);
}

// Declares the computation without running it: the mel input, positions, batch norm values and any
// masks are inputs that must be filled once the graph has been allocated. On failure the returned
// graph pointer is null, so callers must test it before use.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 int32_t mel_frames, const char * backend_name, int32_t batch,
                                 bool lengths_differ) {
    EncoderGraph g;
    if (ctx == nullptr || mel_frames <= 0) {
        log(MURMEX_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void *>(ctx), mel_frames);
        return g;
    }
    const int64_t b = batch < 1 ? 1 : batch;
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, mel_frames, 1, b);
    ggml_set_input(g.mel_in);
    keep(g.mel_in, "mel.in");
    const bool direct_pw = use_direct_pw_conv(backend_name);

    ggml_tensor * x = subsample(ctx, w, hp, g.mel_in);
    g.subsampling_out = x;
    const int64_t t_enc = x->ne[1];
    // Without blocks the graph ends at the subsampler, and the positions, masks and logits stay
    // null.
    if (hp.n_layers < 1) {
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);
    // Utterances of equal length contain no padding, so they need no masks and can still use flash
    // attention.
    if (b > 1 && lengths_differ) {
        g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, b);
        ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
        ggml_set_input(g.attn_pad_mask);
        // Same extent as the attention mask, but with the batch in ne[2], where the convolution
        // activations have it.
        g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, b, 1);
        ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
        ggml_set_input(g.conv_pad_mask);
    }
    char name[64];
    for (int i = 0; i < hp.n_layers; ++i) {
        for (auto [list, leaf] : {std::pair{&g.bn_scale, "scale"}, std::pair{&g.bn_shift, "bias"}}) {
            // Fused batch norm values are held as host vectors in Weights, so every block gets two
            // graph inputs of hidden width to receive them.
            ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden);
            if (t == nullptr) {
                return EncoderGraph{};
            }
            std::snprintf(name, sizeof(name), "enc.block.%d.conv_bn.%s", i, leaf);
            ggml_set_name(t, name);
            ggml_set_input(t);
            list->push_back(t);
        }
    }
    bool flash = true;
    // The second flag only completes the call; nothing below reads it.
    bool unused = true;
    apply_flash_env(flash, unused);

    // The conv module's pad mask takes [T, 1, B] against its time-major [T, E, B] activations.
    ggml_tensor * conv_mask =
        g.conv_pad_mask != nullptr ? ggml_reshape_3d(ctx, g.conv_pad_mask, t_enc, 1, b) : nullptr;
    for (int i = 0; i < hp.n_layers; ++i) {
        const LayerWeights & l = w.layers[static_cast<size_t>(i)];
        // Each block runs feed-forward, attention, convolution, feed-forward. Each step normalises
        // its own input and adds its own residual, and norm_post closes the block.
        x = feed_forward(ctx, x, hp, l.norm_ff1, l.ff1_up, l.ff1_down);
        // Only block 0 records its inner stages, in the order listed for block_stages; every block
        // records its output.
        if (i == 0) {
            g.block_stages.push_back(keep(x, "enc.block.0.post_ff1"));
        }
        x = self_attention(ctx, x, hp, l, g.positions, g.attn_pad_mask, flash);
        if (i == 0) {
            g.block_stages.push_back(keep(x, "enc.block.0.post_attn"));
        }
        x = conv_module(ctx, x, hp, l, g.bn_scale[static_cast<size_t>(i)], g.bn_shift[static_cast<size_t>(i)],
                        conv_mask, direct_pw);
        if (i == 0) {
            g.block_stages.push_back(keep(x, "enc.block.0.post_conv"));
        }
        x = feed_forward(ctx, x, hp, l.norm_ff2, l.ff2_up, l.ff2_down);
        if (i == 0) {
            g.block_stages.push_back(keep(x, "enc.block.0.post_ff2"));
        }
        x = norm(ctx, x, l.norm_post, hp.layer_norm_eps);
        char out_name[32];
        std::snprintf(out_name, sizeof(out_name), "enc.block.%d.out", i);
        g.block_outs.push_back(keep(x, out_name));
    }
    g.out_norm = keep(norm(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
    // The reshape gives the stored weight the two dimensions of a matrix product, whatever
    // singleton dimensions it carries; its element count must be hidden × vocab_size.
    ggml_tensor * head = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
    g.logits_raw = ggml_add(ctx, mul_mat_f32(ctx, head, g.out_norm), w.ctc_b);
    ggml_set_name(g.logits_raw, "enc.ctc_logits.raw");
    // Marking it as an output keeps the allocator from reusing its memory for later nodes, so it
    // can be read after the run.
    ggml_set_output(g.logits_raw);
    // logits_raw has one row of class scores per frame, the layout greedy_ctc reads; logits is a
    // contiguous copy with time innermost.
    g.logits = ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw));
    keep(g.logits, "enc.ctc_logits");
    ggml_set_output(g.logits);
    // A ggml graph has a fixed node capacity. The node count grows with the layers, so this asks
    // for 8192 instead of ggml's default, and for no gradients.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    // logits depends on logits_raw, so the second expansion adds only the transpose and the copy.
    ggml_build_forward_expand(g.graph, g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace murmex::medasr
