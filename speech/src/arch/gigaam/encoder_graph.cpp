// The GigaAM encoder graph: convolutional subsampling by four, then conformer blocks whose query and key
// projections see the rotated normalised input.
#include "arch/gigaam/encoder_graph.h"

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace murmex::gigaam {
namespace {

// Builds the encoder's tensors and operations in the given ggml context; no arithmetic runs until
// the caller has filled the input tensors and computes the graph. Two strided convolutions shorten
// the time axis, then each block passes one running tensor through feed-forward, self-attention,
// convolution, a second feed-forward and a layer norm. A padded batch adds masks to the
// subsampling, the attention and the convolution module, and rules out flash attention. The
// returned struct points into the context and must not outlive it.
constexpr size_t graph_nodes = 8192;
constexpr float rope_base = 5000.0f;

// The input flag makes the graph allocator place the tensor up front, where the caller can write
// it before the graph is computed.
ggml_tensor * input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * keep(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return dump_mark_output(t);
}

ggml_tensor * conv_stage(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias, int pad,
                         ggml_tensor * mask) {
    x = graph::conv1d(ctx, kernel, x, 2, pad, 1); // [T_out, C_out, B]
    // Reshaped to [1, C_out], the bias broadcasts over time and batch.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias))));
    // The mask multiplies, so it holds 1 for real frames and 0 for padding. It comes after the
    // bias, which would otherwise leave padded frames non-zero for the next convolution to mix
    // into real ones.
    return mask != nullptr ? ggml_mul(ctx, x, mask) : x;
}

// Pre-norm self-attention with a residual. The rotation is applied before the projections, not to
// their results; d must divide evenly by the head count for the reshapes to hold.
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const HParams & hp, const BlockWeights & b,
                             ggml_tensor * positions, ggml_tensor * key_mask, bool flash) {
    const int64_t d = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t batch = x->ne[2];
    const int64_t h = hp.n_heads;
    const int64_t hd = d / h;
    ggml_tensor * a = graph::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    // One rotation serves both the query and the key projection.
    ggml_tensor * r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, h, t, batch), positions, nullptr,
                                    static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, rope_base, 1.0f, 0.0f, 1.0f,
                                    32.0f, 1.0f);
    // Rope rotates along the first dimension and takes positions along the third, hence [hd, h, T,
    // B] above; the heads are merged again here because the projections work on whole d-wide rows.
    r = ggml_cont(ctx, ggml_reshape_3d(ctx, r, d, t, batch));
    auto heads = [&](ggml_tensor * y) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, h, t, batch), 0, 2, 1, 3));
    };
    ggml_tensor * q = heads(graph::linear(ctx, r, b.q_w, b.q_b)); // [hd, T, h, B]
    ggml_tensor * k = heads(graph::linear(ctx, r, b.k_w, b.k_b));
    // Values come from the unrotated input, so position affects the attention weights but not the
    // content they mix.
    ggml_tensor * v = heads(graph::linear(ctx, a, b.v_w, b.v_b));
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * o = nullptr;
    if (flash) {
        // No mask is passed here, so a key mask would be silently ignored; use_flash_attention
        // keeps this branch closed whenever there is one.
        o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [hd, h, T, B]
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q); // [T_k, T_q, h, B]
        if (key_mask != nullptr) {
            // The mask is additive and broadcasts over queries and heads. The softmax below scales
            // its whole input, mask included: with hd 64 the scale is 0.125 and an entry of -1000
            // counts as -125.
            scores = ggml_add(ctx, scores, key_mask);
        }
        scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T_k, hd, h, B]
        // The product is [hd, T, h, B]; swapping the middle dimensions gives the flash layout, so
        // both branches share the reshape below.
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));
    }
    o = ggml_reshape_3d(ctx, o, d, t, batch);
    return ggml_add(ctx, x, graph::linear(ctx, o, b.out_w, b.out_b));
}

// Adapts this family's weights to the shared convolution module. The layer norm before it and the
// residual after it are applied here.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const HParams & hp, const BlockWeights & b,
                          ggml_tensor * valid_mask, bool direct_pw) {
    ConformerLayerWeights w;
    w.pw1_w = b.pointwise1_w;
    w.pw1_b = b.pointwise1_b;
    w.dw_w = b.depthwise_w;
    w.dw_b = b.depthwise_b;
    w.conv_ln_w = b.conv_ln_w;
    w.conv_ln_b = b.conv_ln_b;
    w.pw2_w = b.pointwise2_w;
    w.pw2_b = b.pointwise2_b;
    conformer::BlockConfig cfg;
    cfg.d_model = hp.d_model;
    cfg.n_heads = hp.n_heads;
    cfg.conv_kernel = hp.conv_kernel;
    cfg.conv_context_left = -1;
    cfg.conv_context_right = -1;
    cfg.conv_pad_mask = valid_mask;
    cfg.conv_norm_is_layer_norm = 1;
    cfg.switches.direct_pw_conv = direct_pw ? 1 : 0;
    cfg.switches.direct_dw_conv = 1;
    ggml_tensor * c = graph::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b);
    return ggml_add(ctx, x, conformer::conv_module(ctx, c, w, cfg));
}

} // namespace

// The key mask is tested first, so it overrides even the switch that forces device roads on the
// CPU. A null backend name counts as no flash.
bool use_flash_attention(const char * backend_name, bool has_key_mask) {
    if (has_key_mask) {
        return false;
    }
    if (gpu_roads_on_cpu()) {
        return true;
    }
    return backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t mel_frames,
                                 const char * backend_name, int32_t batch, bool padded) {
    EncoderGraph g;
    if (ctx == nullptr || mel_frames < 1) {
        log(MURMEX_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
            mel_frames);
        // On failure the struct keeps its defaults, so a null graph is the caller's sign of an
        // error.
        return g;
    }
    const int64_t b = batch < 1 ? 1 : batch;
    const int64_t t = mel_frames;
    // Time varies fastest, which matches the mel-major rows of compute_log_mel.
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t, hp.num_mels, b);
    if (g.mel_in == nullptr) {
        log(MURMEX_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    input(g.mel_in, "mel.in");
    if (b > 1 && padded) {
        // These lengths must equal what the convolutions produce. With an odd kernel and the
        // padding below, each stage yields the ceiling of half its input: 101 mel frames give 51,
        // then 26, as (101 + 1) / 2 and (101 + 3) / 4 do.
        g.mask_s1 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (t + 1) / 2, 1, b), "enc.pre_encode.mask_s1");
        g.mask_s2 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (t + 3) / 4, 1, b), "enc.pre_encode.mask_s2");
    }
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor * x = conv_stage(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
    x = conv_stage(ctx, x, w.conv2_w, w.conv2_b, pad, g.mask_s2);
    x = keep(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out"); // [d, T', B]
    g.subsample_out = x;
    if (w.blocks.empty()) {
        // Without blocks the output stays in [d, T', B] order, and encoded and positions remain
        // null.
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    const int64_t t_enc = x->ne[1];
    if (b > 1 && padded) {
        // Same frames, two shapes: attention scores hold heads in the third dimension and the
        // batch in the fourth, while the convolution mask carries the batch in the third.
        g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, b), "enc.attn_pad_mask");
        g.conv_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, b, 1), "enc.conv_pad_mask");
    }
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");
    const bool flash = use_flash_attention(backend_name, g.attn_pad_mask != nullptr);
    const bool direct_pw = use_direct_pw_conv(backend_name);
    const int32_t n_layers = static_cast<int32_t>(w.blocks.size());
    // 16 layers give 7. A single layer gives -1, which matches no block, so mid_out stays null.
    g.mid_index = n_layers / 2 - 1;
    g.last_index = n_layers - 1;
    char name[48];
    for (int32_t i = 0; i < n_layers; ++i) {
        const BlockWeights & blk = w.blocks[static_cast<size_t>(i)];
        x = conformer::feed_forward(ctx, x, blk.norm_ff1_w, blk.norm_ff1_b, blk.ff1_linear1_w, blk.ff1_linear1_b,
                                    blk.ff1_linear2_w, blk.ff1_linear2_b);
        x = self_attention(ctx, x, hp, blk, g.positions, g.attn_pad_mask, flash);
        if (i == 0) {
            g.after_attn = dump_mark_output(x);
        }
        x = conv_module(ctx, x, hp, blk, g.conv_pad_mask, direct_pw);
        if (i == 0) {
            g.after_conv = dump_mark_output(x);
        }
        x = conformer::feed_forward(ctx, x, blk.norm_ff2_w, blk.norm_ff2_b, blk.ff2_linear1_w, blk.ff2_linear1_b,
                                    blk.ff2_linear2_w, blk.ff2_linear2_b);
        x = graph::layer_norm(ctx, x, blk.norm_out_w, blk.norm_out_b);
        // Every block's output is listed, but only the first, middle and last are named and marked
        // below; the allocator may reuse the memory of the others during the run.
        g.block_outs.push_back(x);
        if (i == 0 || i == g.mid_index || i == g.last_index) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            keep(x, name);
        }
        if (i == 0) {
            g.block0_out = x;
        }
        if (i == g.mid_index) {
            g.mid_out = x;
        }
        if (i == g.last_index) {
            g.last_out = x;
        }
    }
    // This is the last block's tensor itself, so the new name replaces the enc.block name set in
    // the loop, and last_out points to it too.
    g.encoded = keep(x, "rnnt.encoded");
    ggml_set_output(g.encoded); // read back for the host decoders
    g.output = keep(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out"); // [T', d, B]
    g.graph = ggml_new_graph_custom(ctx, graph_nodes, false);
    // Expanding from the transposed output also pulls in encoded, its source.
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace murmex::gigaam
