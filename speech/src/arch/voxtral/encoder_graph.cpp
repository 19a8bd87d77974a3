// The Whisper-style encoder over one mel window (or many windows at once) and the projector that stacks
// downsample_factor frames into one decoder-width audio token.
#include "arch/voxtral/graphs.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>

namespace murmex::voxtral {
namespace {

using graph::mul_mat_f32;

// Node limit of either builder's graph. ggml aborts the process when a graph outgrows it, so a
// longer chain of operators per block must still fit.
constexpr size_t encoder_graph_nodes = 8192;

// A null b stands for a layer without a bias and adds no node.
ggml_tensor * plus(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// x [E, P, n]; bidirectional self-attention of one block.
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const EncoderLayerWeights & l, int n_heads,
                             bool flash) {
    const int64_t e = x->ne[0];
    const int64_t p = x->ne[1];
    const int64_t n = x->ne[2];
    // Exact, because loading refuses an encoder width that its heads do not divide. A width of
    // 1280 with 20 heads gives h = 64 and a scale of 1/8.
    const int64_t h = e / n_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    // Splits the width into heads and moves the head axis behind the positions, so that each head
    // is multiplied as its own matrix. The permute is only a view with reordered strides, which is
    // why the users below call ggml_cont first.
    const auto heads = [&](ggml_tensor * t) {
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, h, n_heads, p, n), 0, 2, 1, 3); // [h, P, H, n]
    };
    ggml_tensor * q = heads(plus(ctx, mul_mat_f32(ctx, l.q_w, x), l.q_b));
    // Whisper's key projection has no bias, unlike those of query and value.
    ggml_tensor * k = heads(mul_mat_f32(ctx, l.k_w, x));
    ggml_tensor * v = heads(plus(ctx, mul_mat_f32(ctx, l.v_w, x), l.v_b));
    ggml_tensor * out = nullptr;
    if (flash) {
        // The null mask lets every position attend to every other, padding included. The result
        // already has the heads next to h, so this branch needs no permute before the shared
        // reshape.
        out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr,
                                  scale, 0.0f, 0.0f); // [h, H, P, n]
        // Asks the backend for full precision in the attention product, where half precision could
        // lose accuracy or overflow.
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        // ggml_mul_mat sums over the first axis of both operands and puts the first operand's
        // second axis first. With k first, each row runs over the keys, which is the axis softmax
        // normalizes.
        ggml_tensor * kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q)); // [P, P, H, n]
        // The scale is applied to the scores inside the softmax, so the branch needs no separate
        // multiplication.
        kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
        // Positions have to come first here, since the product with kq sums over them.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [P, h, H, n]
        // The product is [h, P, H, n]; the permute brings it to the layout of the flash branch,
        // and ggml_cont makes it contiguous for the reshape.
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));
    }
    // Joins h and H back into the width E, which works only because they are adjacent in memory.
    out = ggml_reshape_3d(ctx, out, e, p, n);
    return plus(ctx, mul_mat_f32(ctx, l.out_w, out), l.out_b);
}

// Normalizes before each sublayer and adds the sublayer's result to its unnormalized input, first
// for the attention, then for the feed-forward part. The shape stays [E, P, n], so blocks can be
// chained.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderLayerWeights & l, int n_heads,
                            bool flash) {
    ggml_tensor * r = ggml_add(
        ctx, x,
        self_attention(ctx, graph::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, n_heads, flash));
    ggml_tensor * n = graph::layer_norm(ctx, r, l.norm_ffn_w, l.norm_ffn_b);
    ggml_tensor * f = graph::gelu_erf(ctx, plus(ctx, mul_mat_f32(ctx, l.fc1_w, n), l.fc1_b));
    return ggml_add(ctx, r, plus(ctx, mul_mat_f32(ctx, l.fc2_w, f), l.fc2_b));
}

// mel [num_mel_bins, T, n] (a column per frame) -> [E, T/2, n] with the positions added.
ggml_tensor * convolutions(ggml_context * ctx, ggml_tensor * mel, const Weights & w, const HParams & hp) {
    const int64_t e = hp.enc_d_model;
    const int64_t n = mel->ne[2];
    // The convolution runs along the first axis, so time has to move there from the
    // column-per-frame layout.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)); // [T, mels, n]
    x = graph::conv1d(ctx, w.conv0_w, x, 1, 1, 1);                        // [T, E, n]
    // The bias holds one value per channel. As [1, E, 1] it broadcasts over frames and windows;
    // left flat, its E values would be matched against the time axis.
    x = graph::gelu_erf(ctx, ggml_add(ctx, ggml_reshape_3d(ctx, x, x->ne[0], e, n),
                                      ggml_reshape_3d(ctx, w.conv0_b, 1, e, 1)));
    // The stride of 2 halves the time axis, 3000 frames giving 1500 positions, which is why both
    // builders insist on an even frame count.
    x = graph::conv1d(ctx, w.conv1_w, x, 2, 1, 1); // [T/2, E, n]
    x = graph::gelu_erf(ctx, ggml_add(ctx, ggml_reshape_3d(ctx, x, x->ne[0], e, n),
                                      ggml_reshape_3d(ctx, w.conv1_b, 1, e, 1)));
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [E, T/2, n]
    // The same position table is broadcast over all windows, so positions restart at 0 in each.
    // Its length is fixed, which the builders guard by comparing half the frames with
    // max_source_positions.
    return ggml_add(ctx, x, w.pos_emb);
}

// enc [E, P, n] -> [H, P / downsample, n].
ggml_tensor * projector(ggml_context * ctx, ggml_tensor * enc, const Weights & w, const HParams & hp) {
    const int64_t n = enc->ne[2];
    const int64_t tokens = hp.max_source_positions / hp.downsample_factor;
    // Frames are contiguous along E, so the reshape alone joins neighbours: with E = 1280 and a
    // factor of 4, 1500 frames become 375 rows of 5120. Loading has checked that input_dim is E
    // times the factor and that the factor divides the positions.
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_cont(ctx, enc), hp.proj_input_dim, tokens, n);
    x = graph::gelu_erf(ctx, mul_mat_f32(ctx, w.proj_1, x));
    return mul_mat_f32(ctx, w.proj_2, x);
}

} // namespace

// Callers must test graph before the other fields: if creating the graph object fails, block_outs
// is already filled while graph is null.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool use_flash) {
    EncoderGraph out;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log(MURMEX_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
            n_mel_frames);
        return out;
    }
    if (n_mel_frames / 2 != hp.max_source_positions) {
        log(MURMEX_LOG_ERROR,
            "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
            n_mel_frames / 2, hp.max_source_positions, 2 * hp.max_source_positions);
        return out;
    }
    ggml_tensor * mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
    ggml_set_name(mel, "enc.mel.in");
    ggml_set_input(mel);
    // The input stays two-dimensional for the caller; the reshape adds the window axis of 1 that
    // the shared helpers expect.
    ggml_tensor * x = convolutions(ctx, ggml_reshape_3d(ctx, mel, hp.num_mel_bins, n_mel_frames, 1), w, hp);
    char name[64];
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        x = encoder_block(ctx, x, w.enc_layers[i], hp.enc_n_heads, use_flash);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        ggml_set_name(x, name);
        out.block_outs.push_back(dump_mark_output(x));
    }
    ggml_tensor * enc = graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    ggml_set_name(enc, "enc.out");
    // Kept for its readers (dumps and checks), which the projector's product would otherwise overwrite.
    ggml_set_output(enc);
    ggml_tensor * proj = projector(ctx, enc, w, hp);
    // Drops the window axis again, leaving [hidden_size, tokens], exactly the block encode_windows
    // copies out.
    proj = ggml_reshape_2d(ctx, proj, proj->ne[0], proj->ne[1]);
    ggml_set_name(proj, "proj.out");
    dump_mark_output(proj);
    // Marked as an output so that the allocator does not reuse its memory before the caller has
    // read it.
    ggml_set_output(proj);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return out;
    }
    // Expanding proj pulls in everything it depends on, enc among it, and ggml adds no node twice.
    // The later calls therefore add only tensors that are off this path.
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, enc);
    for (ggml_tensor * b : out.block_outs) {
        ggml_build_forward_expand(gf, b);
    }
    out.mel_in = mel;
    out.proj_out = proj;
    out.enc_out = enc;
    out.dump_out = proj;
    out.graph = gf;
    return out;
}

// Runs n_chunks windows of equal length through one graph, with the window as the last axis.
// enc_out stays null and block_outs empty, so its result does not suit readers of those fields.
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                         int n_mel_frames, int n_chunks, bool use_flash) {
    EncoderGraph out;
    // A call without flash attention is refused rather than switched over, so the blocks below can
    // pass true.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
        log(MURMEX_LOG_ERROR,
            "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
            n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return out;
    }
    if (n_mel_frames / 2 != hp.max_source_positions) {
        log(MURMEX_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
            n_mel_frames / 2, hp.max_source_positions);
        return out;
    }
    ggml_tensor * mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_chunks);
    ggml_set_name(mel, "enc.mel.in.batched");
    ggml_set_input(mel);
    ggml_tensor * x = convolutions(ctx, mel, w, hp);
    for (const EncoderLayerWeights & l : w.enc_layers) {
        x = encoder_block(ctx, x, l, hp.enc_n_heads, true);
    }
    // The window axis is kept here, giving one [hidden_size, tokens] slice per window.
    ggml_tensor * proj = projector(ctx, graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), w, hp);
    ggml_set_name(proj, "proj.out.batched");
    ggml_set_output(proj);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(gf, proj);
    out.mel_in = mel;
    out.proj_out = proj;
    out.dump_out = proj;
    out.graph = gf;
    return out;
}

} // namespace murmex::voxtral
