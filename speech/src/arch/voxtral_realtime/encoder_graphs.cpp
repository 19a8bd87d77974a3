// The causal audio encoder: two causal convolutions, sliding-window transformer layers with rotary
// positions, and the projector that stacks downsample_factor frames into one decoder-width token. The
// same weights serve a whole clip, a batch of clips, and a stream chunk by chunk over carried state.
#include "arch/voxtral_realtime/graphs.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace murmex::voxtral_realtime {
namespace {

using graph::mul_mat_f32;

// The whole-clip, batched and chunk encoders share the larger limit; the two convolutions alone
// use the smaller. ggml aborts on overflow, so extra operations per layer have to fit here.
constexpr size_t encoder_nodes = 8192;
constexpr size_t embedder_nodes = 2048;

// Sizes are given fastest axis first, so {num_mel_bins, n_mel_frames} stores one complete frame
// after another. At most four sizes are accepted, and the data is written after allocation.
ggml_tensor * encoder_input(ggml_context * ctx, ggml_type type, std::initializer_list<int64_t> ne, const char * name) {
    int64_t sizes[4] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t v : ne) {
        sizes[n++] = v;
    }
    ggml_tensor * t = ggml_new_tensor(ctx, type, n, sizes);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Convolution output has time on its first axis and channels on the second, so the bias becomes
// [1, d] to be repeated over time. Left as [d], it would be matched against the time axis.
ggml_tensor * gelu_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) {
    const int64_t d = bias->ne[0];
    return graph::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, d)));
}

// The third axis of x must have as many entries as positions. A frequency scale of 1 and an
// extension factor of 0 mean plain rotary embedding, which leaves the trailing 32 and 1 without
// effect.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const HParams & hp) {
    return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// The heads are not yet moved in front of the positions. That keeps all heads of one frame
// adjacent, which is how the chunk graph stores a frame in a cache slot. For a single clip the
// tensors lack the batch axis, and callers reshape them back to four dimensions.
struct Qkv {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

// Steps 1 to 3 of a layer over x [d, n, B]: q, k, v as [hd, h, n, B], q and k rotated.
Qkv project(ggml_context * ctx, ggml_tensor * x, const EncoderLayer & l, const HParams & hp,
            ggml_tensor * positions) {
    const int64_t n = x->ne[1];
    const int64_t b = x->ne[2];
    // The normalised copy feeds the projections while x stays untouched, because finish adds the
    // attention result to the original x.
    ggml_tensor * a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.attn_norm);
    const auto heads = [&](ggml_tensor * t) {
        return ggml_reshape_4d(ctx, t, hp.enc_head_dim, hp.enc_n_heads, n, b);
    };
    // Query and value have a bias, the key has none. The reshape in heads copies nothing: with a
    // head size of 4 and 2 heads, the first 4 values of a frame's 8 go to head 0 and the rest to
    // head 1.
    ggml_tensor * q = heads(ggml_add(ctx, mul_mat_f32(ctx, l.q_w, a), l.q_b));
    ggml_tensor * k = heads(mul_mat_f32(ctx, l.k_w, a));
    ggml_tensor * v = heads(ggml_add(ctx, mul_mat_f32(ctx, l.v_w, a), l.v_b));
    if (b > 1) {
        // Rotation takes [hd, h, n] with one position per row of the third axis.
        const auto rotate = [&](ggml_tensor * t) {
            // Clips in a batch share their positions, so the batch axis is swapped with time and
            // folded into the heads: 2 heads, 3 clips and 10 frames become [hd, 6, 10]. The copy
            // is needed because a permuted view cannot be reshaped.
            ggml_tensor * r = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, t, 0, 1, 3, 2)),
                                              hp.enc_head_dim, hp.enc_n_heads * b, n);
            r = rope(ctx, r, positions, hp);
            // Swapping axes 2 and 3 a second time undoes the first swap, giving [hd, h, n, B]
            // again. The value skips all this since rotary positions apply to query and key alone.
            return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, r, hp.enc_head_dim, hp.enc_n_heads, b, n),
                                               0, 1, 3, 2));
        };
        return {rotate(q), rotate(k), v};
    }
    // With one clip the third axis is already time, so rotation works directly and the two copies
    // per tensor are saved.
    return {rope(ctx, ggml_reshape_3d(ctx, q, hp.enc_head_dim, hp.enc_n_heads, n), positions, hp),
            rope(ctx, ggml_reshape_3d(ctx, k, hp.enc_head_dim, hp.enc_n_heads, n), positions, hp),
            ggml_reshape_3d(ctx, v, hp.enc_head_dim, hp.enc_n_heads, n)};
}

// q [hd, h, n, B]; k, v already [hd, n_kv, h, B]. Returns [H, n, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     const HParams & hp, bool flash) {
    // The usual attention scaling; a head size of 64 gives 0.125. Both branches below apply it, so
    // they differ in kernels and not in the formula.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hp.enc_head_dim));
    const int64_t n = q->ne[2];
    const int64_t b = q->ne[3];
    ggml_tensor * qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)); // [hd, n, h, B]
    if (flash) {
        // Keys and values may arrive as permuted views, hence the copies. ggml returns this result
        // with heads ahead of positions, [hd, h, n, B], so it can be reshaped at once, while the
        // manual branch has to permute first.
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, ggml_cont(ctx, k), ggml_cont(ctx, v), mask, scale, 0.0f, 0.0f);
        // Asks for full F32 precision in the attention product instead of leaving the choice to
        // the backend.
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, out, int64_t{hp.enc_n_heads} * hp.enc_head_dim, n, b);
    }
    ggml_tensor * scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), qp); // [n_kv, n, h, B]
    // Computes softmax(scores * scale + mask). The mask is added and not multiplied, so closed
    // entries must be negative enough for their weight to vanish.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat contracts the first axis of both operands, so the value needs its slot axis
    // there to be summed against the probabilities.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_kv, hd, h, B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);                   // [hd, n, h, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, out, int64_t{hp.enc_n_heads} * hp.enc_head_dim, n, b);
}

// Steps 5 and 6: output projection and residual, then the SwiGLU feed-forward with its residual.
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, ggml_tensor * attn, const EncoderLayer & l,
                     const HParams & hp) {
    // The attention residual has to be complete before the next norm, because the feed-forward
    // part reads the updated x and not the layer's input.
    x = ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, l.out_w, attn), l.out_b));
    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.ffn_norm);
    // The activated gate branch scales the up branch element by element. Of the three feed-forward
    // matrices, just the one leading back to model width has a bias.
    ggml_tensor * g = ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32(ctx, l.gate, f)), mul_mat_f32(ctx, l.up, f));
    return ggml_add(ctx, x, ggml_add(ctx, mul_mat_f32(ctx, l.down, g), l.down_b));
}

// Attention stays within the n frames of x, so the mask must be [n, n]. The chunk graph cannot use
// this function because its keys and values come from the cache, but it shares project, attend and
// finish with it.
ggml_tensor * layer(ggml_context * ctx, ggml_tensor * x, const EncoderLayer & l, const HParams & hp,
                    ggml_tensor * positions, ggml_tensor * mask, bool flash) {
    const int64_t n = x->ne[1];
    const int64_t b = x->ne[2];
    const Qkv qkv = project(ctx, x, l, hp, positions);
    const auto heads = [&](ggml_tensor * t) {
        return ggml_reshape_4d(ctx, t, hp.enc_head_dim, hp.enc_n_heads, n, b);
    };
    const auto by_position = [&](ggml_tensor * t) { return ggml_permute(ctx, heads(t), 0, 2, 1, 3); };
    ggml_tensor * attn = attend(ctx, heads(qkv.q), by_position(qkv.k), by_position(qkv.v), mask, hp, flash);
    return finish(ctx, x, attn, l, hp);
}

// mel [M, T, B] frame-major -> [d, T_enc, B].
ggml_tensor * convolution_front(ggml_context * ctx, ggml_tensor * mel, const Weights & w) {
    // Both convolutions see the past through zeros added on the left. The streaming version
    // reproduces this when its carried state starts at zero, so padding or strides changed here
    // must be changed in build_embedder_chunk_graph too.
    const int64_t d = w.conv0_b->ne[0];
    // The convolution runs along the first axis, so time has to come before the mel bins.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)); // [T, M, B]
    // Two zeros in front keep the length at T, and output t depends on frames t - 2 to t.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = graph::conv1d(ctx, w.conv0_w, x, 1, 0, 1);
    x = graph::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
    // With stride 2 and one zero in front, output j covers frames 2j - 1 to 2j + 1. For T = 8 the
    // padded length is 9 and (9 - 3) / 2 + 1 = 4 frames come out.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = graph::conv1d(ctx, w.conv1_w, x, 2, 0, 1);
    x = graph::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [d, T_enc, B]
}

// enc [d, n_tok * s, B] -> [D, n_tok, B].
ggml_tensor * projector(ggml_context * ctx, ggml_tensor * enc, const Model & m, int64_t n_tok) {
    const HParams & hp = m.hparams;
    const int64_t b = enc->ne[2];
    ggml_tensor * x = enc;
    // Frames that do not fill a whole token are dropped at the end: with a factor of 4, 11 frames
    // and n_tok = 2 keep the first 8. The view retains the original batch stride, so later clips
    // still start in the right place.
    if (enc->ne[1] != n_tok * hp.downsample_factor) {
        x = ggml_view_3d(ctx, enc, enc->ne[0], n_tok * hp.downsample_factor, b, enc->nb[1], enc->nb[2], 0);
    }
    // Consecutive frames lie next to each other in memory, so the reshape alone stacks them into
    // one column. This requires proj_input_dim to be the encoder width times downsample_factor.
    // The copy closes the gaps a shortened view leaves between clips.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, n_tok, b);
    x = graph::gelu_erf(ctx, mul_mat_f32(ctx, m.tensors.proj_1, x));
    return mul_mat_f32(ctx, m.tensors.proj_2, x);
}

ggml_tensor * final_norm(ggml_context * ctx, ggml_tensor * x, const Model & m) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hparams.enc_rms_norm_eps), m.tensors.enc_final_norm);
}

} // namespace

void fill_encoder_mask(std::vector<ggml_fp16_t> & mask, int32_t n, int32_t window) {
    // Starts with everything closed, so the loops need to open just the allowed pairs. Rows are
    // queries and columns are keys, matching a [keys, queries] tensor.
    mask.assign(static_cast<size_t>(n) * static_cast<size_t>(n), mask_closed);
    for (int32_t q = 0; q < n; ++q) {
        // A query sees itself and the window - 1 frames before it. With n = 5 and window = 3, row
        // 4 opens 2, 3 and 4, and row 0 opens 0 alone because the start is clamped. A window of at
        // least 1 is needed, or the rows stay fully closed.
        for (int32_t k = std::max(0, q - window + 1); k <= q; ++k) {
            mask[static_cast<size_t>(q) * n + k] = mask_open;
        }
    }
}

// Builds the graph for one complete clip and exposes intermediate results along with the projected
// tokens. The caller must fill mel, positions and mask before running it, sized by the t_enc
// returned in the struct.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Model & m, int32_t n_mel_frames, bool flash) {
    EncoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || n_mel_frames <= 4) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    // This count must equal the length the convolutions really produce, since positions and mask
    // are sized from it before the convolutions are built. Integer division then rounds the tokens
    // down, so 50 frames with a factor of 4 give 12 and the last 2 are unused.
    const int32_t t_enc = encoder_frames(n_mel_frames);
    const int32_t n_tok = t_enc / hp.downsample_factor;
    if (n_tok < 1) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", t_enc);
        return out;
    }
    out.mel_in = encoder_input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames}, "enc.mel.in");
    out.positions = encoder_input(ctx, GGML_TYPE_I32, {t_enc}, "enc.positions");
    out.mask = encoder_input(ctx, GGML_TYPE_F16, {t_enc, t_enc}, "enc.attn_mask");
    // The third axis of 1 lets a single clip use the same convolution and layer code as a batch.
    ggml_tensor * x = convolution_front(ctx, ggml_reshape_3d(ctx, out.mel_in, hp.num_mel_bins, n_mel_frames, 1),
                                        m.tensors);
    ggml_set_name(x, "enc.embedder.out");
    out.embedder_out = dump_mark_output(x);
    out.block_outs.reserve(m.tensors.enc.size());
    char name[64];
    for (size_t i = 0; i < m.tensors.enc.size(); ++i) {
        x = layer(ctx, x, m.tensors.enc[i], hp, out.positions, out.mask, flash);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        ggml_set_name(x, name);
        out.block_outs.push_back(dump_mark_output(x));
    }
    x = final_norm(ctx, x, m);
    ggml_set_name(x, "enc.out");
    // Kept for the checks and dumps that read it.
    ggml_set_output(x);
    out.enc_out = x;
    // enc_out keeps all t_enc frames, while the projector uses the first n_tok * downsample_factor
    // of them.
    ggml_tensor * proj = projector(ctx, x, m, n_tok);
    proj = ggml_reshape_2d(ctx, proj, hp.hidden_size, n_tok);
    ggml_set_name(proj, "proj.out");
    ggml_set_output(proj);
    out.proj_out = proj;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    // Expanding the projection brings in the whole chain behind it. The calls that follow add what
    // is not yet included and leave existing nodes alone.
    ggml_build_forward_expand(gf, proj);
    ggml_build_forward_expand(gf, out.embedder_out);
    ggml_build_forward_expand(gf, out.enc_out);
    for (ggml_tensor * t : out.block_outs) {
        ggml_build_forward_expand(gf, t);
    }
    out.graph = gf;
    out.t_enc = t_enc;
    out.n_tok = n_tok;
    return out;
}

// All clips share one frame count, one position list and one mask, so shorter clips must be padded
// to n_mel_frames. With a causal mask, padding at the end cannot alter earlier tokens, but the
// caller has to discard those beyond a clip's own length.
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Model & m, int32_t n_mel_frames,
                                         int32_t n_batch, bool flash) {
    EncoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
            n_mel_frames, n_batch);
        return out;
    }
    const int32_t t_enc = encoder_frames(n_mel_frames);
    const int32_t n_tok = t_enc / hp.downsample_factor;
    if (n_tok < 1) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", t_enc);
        return out;
    }
    out.mel_in = encoder_input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames, n_batch}, "enc.mel.in.batched");
    out.positions = encoder_input(ctx, GGML_TYPE_I32, {t_enc}, "enc.positions.batched");
    out.mask = encoder_input(ctx, GGML_TYPE_F16, {t_enc, t_enc}, "enc.attn_mask.batched");
    ggml_tensor * x = convolution_front(ctx, out.mel_in, m.tensors);
    for (const EncoderLayer & l : m.tensors.enc) {
        x = layer(ctx, x, l, hp, out.positions, out.mask, flash);
    }
    x = final_norm(ctx, x, m);
    ggml_tensor * proj = projector(ctx, x, m, n_tok);
    ggml_set_name(proj, "proj.out.batched");
    // Just the projection is marked as output, so the allocator may reuse the memory of the layers
    // in between. The result keeps its three axes [D, n_tok, B].
    ggml_set_output(proj);
    out.proj_out = proj;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(gf, proj);
    out.graph = gf;
    out.t_enc = t_enc;
    out.n_tok = n_tok;
    out.batch = n_batch;
    return out;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Model & m, int32_t n_new_mel) {
    EmbedderChunkGraph out;
    const HParams & hp = m.hparams;
    const Weights & w = m.tensors;
    // An even count makes each chunk start at the same phase of the stride-2 convolution. An odd
    // one would shift the following chunks by a frame against the whole-clip result.
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return out;
    }
    const int64_t d = hp.enc_d_model;
    out.mel_in = encoder_input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_new_mel}, "enc.mel.chunk.in");
    // Stands in for the two zeros of left padding: the last 2 mel frames of the previous chunk.
    // The graph does not output their successors, so the caller keeps the last 2 frames of this
    // mel input for the next call.
    out.conv0_cache = encoder_input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, 2}, "enc.conv0.cache");
    out.conv1_cache = encoder_input(ctx, GGML_TYPE_F32, {d, 1}, "enc.conv1.cache");
    // With n = 8 the first convolution reads 10 frames and yields 8; the second reads those plus 1
    // carried frame, 9 in all, and yields 4.
    ggml_tensor * x = ggml_concat(ctx, out.conv0_cache, out.mel_in, 1);       // [M, n + 2]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                // [n + 2, M]
    x = gelu_bias(ctx, graph::conv1d(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b); // [n, d]
    // Picks the last time step of all channels: time is the first axis, so the offset is n - 1
    // elements and the row stride steps through the channels. It is taken after the activation
    // because that is what the second convolution consumes.
    ggml_tensor * last = ggml_view_2d(ctx, x, 1, d, x->nb[1], static_cast<size_t>(n_new_mel - 1) * x->nb[0]);
    // Packed into the same [d, 1] shape as conv1_cache, so it can be fed back unchanged with the
    // next chunk.
    out.conv1_next = ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1);
    ggml_set_name(out.conv1_next, "enc.conv1.cache.next");
    ggml_set_output(out.conv1_next);
    ggml_tensor * carried = ggml_reshape_2d(ctx, out.conv1_cache, 1, d);
    ggml_tensor * y = ggml_concat(ctx, carried, ggml_reshape_2d(ctx, x, n_new_mel, d), 0); // [n + 1, d]
    y = gelu_bias(ctx, graph::conv1d(ctx, w.conv1_w, y, 2, 0, 1), w.conv1_b);              // [n / 2, d]
    // Back to one frame per column, the layout that embed_in of the encoder chunk graph expects.
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], d)));
    ggml_set_name(y, "enc.embedder.chunk.out");
    ggml_set_output(y);
    out.out = y;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, embedder_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return EmbedderChunkGraph{};
    }
    ggml_build_forward_expand(gf, y);
    // The chunk output does not depend on this copy, so without its own expansion it would be
    // missing from the graph and the next chunk would have no carried state.
    ggml_build_forward_expand(gf, out.conv1_next);
    out.graph = gf;
    out.n_out = n_new_mel / 2;
    return out;
}

// Writes n_new frames to the cache at write_slot, then attends over read_len slots from
// read_start. With write_slot = 40 and n_new = 8, reading from 0 with length 48 covers the past
// and the new frames. Both offsets are built into the views, so a graph serves just these slots.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Model & m, int32_t n_new,
                                            int32_t write_slot, int32_t read_start, int32_t read_len,
                                            const KvCache & cache, bool flash) {
    EncoderChunkGraph out;
    const HParams & hp = m.hparams;
    const int32_t c = cache.capacity;
    // Neither range may wrap around the end of the cache; the sums use 64 bits so that they cannot
    // overflow. n_new must fill whole tokens, since a leftover frame would be lost to the
    // projector.
    if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 ||
        n_new % hp.downsample_factor != 0 || int64_t{c} < int64_t{read_start} + read_len ||
        int64_t{c} < int64_t{write_slot} + n_new || cache.k == nullptr || cache.v == nullptr) {
        log(MURMEX_LOG_ERROR,
            "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
            n_new, write_slot, read_start, read_len, c);
        return out;
    }
    const int64_t d = hp.enc_d_model;
    const int64_t hd = hp.enc_head_dim;
    const int64_t h = hp.enc_n_heads;
    const int64_t width = hd * h;
    // Taken from the keys and used for the values as well, so both cache tensors must have the
    // same element type.
    const size_t es = ggml_type_size(cache.k->type);
    out.embed_in = encoder_input(ctx, GGML_TYPE_F32, {d, n_new}, "enc.chunk.embed_in");
    out.positions = encoder_input(ctx, GGML_TYPE_I32, {n_new}, "enc.chunk.positions");
    // Mask columns count from read_start: column j stands for slot read_start + j, not slot j.
    out.mask = encoder_input(ctx, GGML_TYPE_F16, {read_len, n_new}, "enc.chunk.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, encoder_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return EncoderChunkGraph{};
    }
    ggml_tensor * x = ggml_reshape_3d(ctx, out.embed_in, d, n_new, 1);
    for (size_t li = 0; li < m.tensors.enc.size(); ++li) {
        const EncoderLayer & l = m.tensors.enc[li];
        const Qkv qkv = project(ctx, x, l, hp, out.positions);
        // Layers follow one another in the cache, each with c slots of all heads. With c = 100,
        // width 8 and 2-byte elements, layer 2 starts at byte 3200.
        const size_t block = li * static_cast<size_t>(c) * width * es;
        // Keys are stored after rotation. Later chunks use them as they are, so positions must
        // continue across chunks, and moving a slot does not change what its key means.
        for (const auto & [src, dst] : {std::pair{qkv.k, cache.k}, std::pair{qkv.v, cache.v}}) {
            ggml_tensor * slots = ggml_view_2d(ctx, dst, width, n_new, width * es,
                                               block + static_cast<size_t>(write_slot) * width * es);
            // The copy must enter the graph before anything reads the cache. The views below refer
            // to the cache tensor and not to this copy, so no dependency orders the two; adding
            // the copy first is what lets the new frames see themselves.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, src), width, n_new), slots));
        }
        const auto view = [&](ggml_tensor * t) {
            // Reads the slot-by-slot storage as [hd, read_len, h] without moving data: the next
            // slot is a full width away, the next head one head size. The copy afterwards makes it
            // contiguous for attend.
            ggml_tensor * v3 = ggml_view_3d(ctx, t, hd, read_len, h, width * es, hd * es,
                                            block + static_cast<size_t>(read_start) * width * es);
            return ggml_reshape_4d(ctx, ggml_cont(ctx, v3), hd, read_len, h, 1);
        };
        // Queries exist for the new frames alone, so the cost per chunk grows with n_new *
        // read_len and earlier frames are not recomputed.
        ggml_tensor * q4 = ggml_reshape_4d(ctx, qkv.q, hd, h, n_new, 1);
        ggml_tensor * attn = attend(ctx, q4, view(cache.k), view(cache.v), out.mask, hp, flash);
        x = finish(ctx, x, attn, l, hp);
    }
    x = ggml_reshape_2d(ctx, final_norm(ctx, x, m), d, n_new);
    ggml_set_name(x, "enc.chunk.enc_out");
    ggml_set_output(x);
    out.enc_out = x;
    const int32_t n_tok = n_new / hp.downsample_factor;
    ggml_tensor * proj = ggml_reshape_2d(ctx, projector(ctx, ggml_reshape_3d(ctx, x, d, n_new, 1), m, n_tok),
                                         hp.hidden_size, n_tok);
    ggml_set_name(proj, "enc.chunk.proj_out");
    ggml_set_output(proj);
    out.proj_out = proj;
    // Earlier layers are already in the graph because each cache copy pulled in what it depends
    // on; this adds the last layer's attention, the norm and the projector.
    ggml_build_forward_expand(gf, proj);
    out.graph = gf;
    out.n_new = n_new;
    out.read_len = read_len;
    out.n_tok = n_tok;
    return out;
}

// Makes room at the end of the cache by moving the newest keep slots to the front. With keep = 3
// and write_slot = 10, slots 7 to 9 land in 0 to 2. The session's own counters are not updated, so
// the caller must continue writing at slot keep.
void shift_encoder_kv(Session & session, const Model & m, int32_t keep, int32_t write_slot) {
    const KvCache & cache = session.enc_kv;
    // Nothing moves when there is nothing to keep, no cache, or fewer than keep slots written. The
    // call gives no sign of this, so the caller has to check the same conditions before changing
    // its write position.
    if (keep <= 0 || cache.k == nullptr || write_slot < keep) {
        return;
    }
    const HParams & hp = m.hparams;
    const size_t width = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const size_t es = ggml_type_size(cache.k->type);
    const size_t bytes = static_cast<size_t>(keep) * width * es;
    // Going through host memory makes overlapping ranges harmless: with keep = 6 and write_slot =
    // 10, source slots 4 to 9 overlap target slots 0 to 5. One buffer is reused for all layers and
    // both tensors.
    std::vector<uint8_t> host(bytes);
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        // The same layer offset as in build_encoder_chunk_graph; if the cache layout changes, both
        // have to change together.
        const size_t block = static_cast<size_t>(l) * cache.capacity * width * es;
        for (ggml_tensor * t : {cache.k, cache.v}) {
            ggml_backend_tensor_get(t, host.data(), block + static_cast<size_t>(write_slot - keep) * width * es,
                                    bytes);
            ggml_backend_tensor_set(t, host.data(), block, bytes);
        }
    }
}

} // namespace murmex::voxtral_realtime
