/*
 * Builds the decoder's graphs for a single run, plus the head, rotary and feed-forward helpers
 * that the batched graphs share. The cross graph projects the adapted encoder frames into
 * per-layer keys and values in the cache. The decoder graph then appends n_tokens after the n_past
 * already cached, attends over the whole prefix and the cross frames, and ends in log
 * probabilities or a greedy token. The cross graph has to run first and with the same t_enc, which
 * sets the distance between layers in the cross cache. The step limit for a pass is worked out at
 * the end.
 */
#include "arch/moonshine_streaming/decoder.h"

#include "arch/moonshine_streaming/encoder.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>

namespace murmex::moonshine_streaming {
namespace {

// Fixed node capacities: a graph that outgrows its own cannot be expanded further.
constexpr size_t decoder_cross_graph_nodes = 4096;
constexpr size_t decoder_graph_nodes = 8192;

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight) {
    return graph::layer_norm(ctx, x, weight, nullptr);
}

void mark_dump(ggml_tensor * t, const char * name) {
    graph::set_name(t, name);
    dump_mark_output(t);
}

// q [hd, n_q, H], k and v [hd, n_k, H] -> [hd, H, n_q].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                     ggml_tensor * mask, const Heads & h, bool flash) {
    const bool padded = h.padded > h.dim;
    // Zero padding leaves the products of q and k unchanged and adds zero columns to the output,
    // which are removed again below.
    if (padded) {
        const int pad = static_cast<int>(h.padded - h.dim);
        q = ggml_pad(ctx, q, pad, 0, 0, 0);
        k = ggml_pad(ctx, k, pad, 0, 0, 0);
        v = ggml_pad(ctx, v, pad, 0, 0, 0);
    }
    // Taken from the real head width, not the padded one, so padding does not alter the attention
    // weights.
    const float scale = 1.0f / std::sqrt(static_cast<float>(h.dim));
    ggml_tensor * out = nullptr; // [hp, n_q, H]
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        // Flash attention returns [hp, H, n_q]. Swapping back to [hp, n_q, H] gives both branches
        // the same shape, so the unpadding and the final permute serve either one.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    } else {
        // The product is [n_k, n_q, H], so the softmax runs over the keys. The mask is added to
        // the scaled scores before it, and a null mask adds nothing.
        ggml_tensor * p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        // ggml_mul_mat sums over the first axis of both operands, so v is turned to [n_k, hd, H]
        // to be summed over keys. The copy is needed because its first operand may not be a
        // transposed view.
        out = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);
    }
    if (padded) {
        out =
            ggml_cont(ctx, ggml_view_3d(ctx, out, h.dim, out->ne[1], out->ne[2], out->nb[1], out->nb[2], 0));
    }
    // Puts the heads of one token next to each other in memory, which lets the caller reshape the
    // result straight to [d, n].
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
}

ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, const Heads & h, int64_t n,
                          int64_t offset) {
    const size_t es = ggml_element_size(cache);
    // Cache rows are d wide with the heads side by side. With d = 320 and hd = 40, head 2 of
    // position 3 starts 3 * 320 + 2 * 40 = 1040 elements past offset. The copy packs each head's
    // keys for attention.
    return ggml_cont(ctx, ggml_view_3d(ctx, cache, h.dim, n, h.n, static_cast<size_t>(h.d) * es,
                                       static_cast<size_t>(h.dim) * es, static_cast<size_t>(offset) * es));
}

} // namespace

// The head count must be above zero and divide the width, since callers reshape d values to dim by
// n. padded rounds dim up: 36 with a multiple of 8 gives 43 / 8 * 8 = 40, while 40 stays 40. A
// multiple of 0 or less turns padding off.
Heads heads_of(const HParams & hp) {
    Heads h;
    h.d = hp.dec_d_model;
    h.n = hp.dec_n_heads;
    h.dim = h.d / h.n;
    const int64_t m = hp.pad_head_dim_to_multiple_of;
    h.padded = m > 0 ? (h.dim + m - 1) / m * m : h.dim;
    return h;
}

int rotary_dims(const HParams & hp) {
    const int hd = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
    // Rotation works on pairs, so the count has to be even: 44 values per head at a factor of 0.75
    // give 33, which becomes 32. The values after that pass through unrotated.
    return static_cast<int>(static_cast<float>(hd) * hp.partial_rotary_factor) & ~1;
}

ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const HParams & hp) {
    // Positions are matched to the third axis of x, so x must still be [hd, H, n] or [hd, H, B],
    // not yet permuted for attention. With the extension factor at 0, the last two numbers have no
    // effect.
    return ggml_rope_ext(ctx, x, positions, nullptr, rotary_dims(hp), 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f,
                         32.0f, 1.0f);
}

ggml_tensor * ffn_swiglu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                         ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn) {
    ggml_tensor * hidden = graph::linear(ctx, x, fc1_w, fc1_b); // [2F, n]
    ggml_tensor * value = ggml_cont(ctx, ggml_view_2d(ctx, hidden, ffn, hidden->ne[1], hidden->nb[1], 0));
    // The gate is the second half of each column, starting ffn elements in. The order of the
    // halves is fixed by the weights: swapping them would apply silu to the wrong one.
    ggml_tensor * gate = ggml_cont(ctx, ggml_view_2d(ctx, hidden, ffn, hidden->ne[1], hidden->nb[1],
                                                     static_cast<size_t>(ffn) * ggml_element_size(hidden)));
    return graph::linear(ctx, ggml_mul(ctx, ggml_silu(ctx, gate), value), fc2_w, fc2_b);
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc) {
    CrossKvGraph g;
    if (ctx == nullptr || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
            static_cast<void *>(ctx), t_enc);
        return g;
    }
    const int64_t d = hp.dec_d_model, t = t_enc;
    g.adapted = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t);
    graph::set_name(g.adapted, "dec.encoder_in_adapted");
    ggml_set_input(g.adapted);
    g.graph = ggml_new_graph_custom(ctx, decoder_cross_graph_nodes, false);
    // adapted is already set at this point, so a caller has to test graph, not adapted, to detect
    // failure.
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayer & layer = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * k = ggml_mul_mat(ctx, layer.cross_k, g.adapted);
        ggml_tensor * v = ggml_mul_mat(ctx, layer.cross_v, g.adapted);
        // Layers are packed by this run's frame count, not by a fixed maximum. With t = 50 and d =
        // 320, layer 3 starts at element 48000, and a reader using another t would land in the
        // wrong place.
        const int64_t offset = int64_t{l} * t * d;
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k,
                              ggml_view_1d(ctx, kv.cross_k, t * d,
                                           static_cast<size_t>(offset) * ggml_element_size(kv.cross_k))));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, v,
                              ggml_view_1d(ctx, kv.cross_v, t * d,
                                           static_cast<size_t>(offset) * ggml_element_size(kv.cross_v))));
    }
    return g;
}

DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int n_tokens, int n_past, int t_enc, bool with_argmax,
                                 bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void *>(ctx), n_tokens, t_enc);
        return g;
    }
    const int64_t n_kv = int64_t{n_past} + n_tokens;
    // The new tokens must fit behind the cached ones. With n_ctx = 200, one token after 199 is
    // accepted and one after 200 is refused.
    if (n_kv > kv.n_ctx) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d",
            static_cast<int>(n_kv), kv.n_ctx);
        return g;
    }
    const Heads h = heads_of(hp);
    const int64_t n = n_tokens, d = h.d, t = t_enc;
    // Intermediate tensors are exposed for the first pass alone; in later graphs blocks,
    // before_head and logits_raw stay empty or null.
    const bool first = n_past == 0;
    g.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    graph::set_name(g.tokens, "dec.token_ids");
    ggml_set_input(g.tokens);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    graph::set_name(g.positions, "dec.pos_ids");
    ggml_set_input(g.positions);
    ggml_tensor * mask = nullptr;
    // A single token may see everything cached as well as itself, so it needs no mask. causal_mask
    // is then null, and a caller must not try to fill it.
    if (n > 1) {
        g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n);
        graph::set_name(g.causal_mask, "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        // The host fills the mask as f32, while flash attention expects f16.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens);
    graph::set_name(x, "dec.token_emb");
    g.token_emb = x;
    // A factor of 1 leaves the values alone but yields a second tensor, so token_emb and embed_sum
    // can carry separate names.
    x = ggml_scale(ctx, x, 1.0f);
    graph::set_name(x, "dec.embed_sum");
    g.embed_sum = x;
    if (first) {
        dump_mark_output(g.token_emb);
        dump_mark_output(g.embed_sum);
    }
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayer & layer = w.dec_layers[static_cast<size_t>(l)];
        ggml_tensor * y = norm(ctx, x, layer.norm_self);
        ggml_tensor * q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.self_q, y), h.dim, h.n, n, 1);
        ggml_tensor * k = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, layer.self_k, y), h.dim, h.n, n, 1);
        ggml_tensor * v = ggml_mul_mat(ctx, layer.self_v, y);
        q = rotate(ctx, q, g.positions, hp);
        // Keys enter the cache already rotated, so later steps reuse them as they are. Values are
        // never rotated.
        k = rotate(ctx, k, g.positions, hp);
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
        // Skips whole layers of n_ctx positions, then the cached prefix: l = 2, n_ctx = 200,
        // n_past = 5 and d = 320 give 405 * 320 = 129600.
        const int64_t self_offset = (int64_t{l} * kv.n_ctx + n_past) * d;
        // The reads below view the cache tensor directly and do not depend on this copy. Expanding
        // the copy into the graph first is what puts the write ahead of the read.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, k), n * d),
                              ggml_view_1d(ctx, kv.self_k, n * d,
                                           static_cast<size_t>(self_offset) * ggml_element_size(kv.self_k))));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, v, n * d),
                              ggml_view_1d(ctx, kv.self_v, n * d,
                                           static_cast<size_t>(self_offset) * ggml_element_size(kv.self_v))));
        const int64_t layer_base = int64_t{l} * kv.n_ctx * d;
        // Starts at position 0 of the layer and spans n_kv, so it covers the prefix and the tokens
        // just written.
        ggml_tensor * ks = cache_heads(ctx, kv.self_k, h, n_kv, layer_base);
        ggml_tensor * vs = cache_heads(ctx, kv.self_v, h, n_kv, layer_base);
        ggml_tensor * att = ggml_reshape_2d(ctx, attend(ctx, q, ks, vs, mask, h, flash), d, n);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.self_out, att));

        y = norm(ctx, x, layer.norm_cross);
        ggml_tensor * qc = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.cross_q, y), h.dim, h.n, n);
        qc = ggml_cont(ctx, ggml_permute(ctx, qc, 0, 2, 1, 3));
        // The stride is t here, unlike n_ctx for the self cache, to match how build_cross_kv_graph
        // packs its layers.
        const int64_t cross_base = int64_t{l} * t * d;
        ggml_tensor * kc = cache_heads(ctx, kv.cross_k, h, t, cross_base);
        ggml_tensor * vc = cache_heads(ctx, kv.cross_v, h, t, cross_base);
        // No mask: a single run has no padded frames, so all t of them take part.
        att = ggml_reshape_2d(ctx, attend(ctx, qc, kc, vc, nullptr, h, flash), d, n);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, layer.cross_out, att));

        y = norm(ctx, x, layer.norm_ffn);
        x = ggml_add(ctx, x,
                     ffn_swiglu(ctx, y, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b, hp.dec_ffn_dim));
        if (first) {
            g.blocks.push_back(x);
            if (dump_block_selected(l, hp.dec_n_layers)) {
                char name[64];
                std::snprintf(name, sizeof name, "dec.block.%d.out", l);
                mark_dump(x, name);
            }
        }
    }
    ggml_tensor * before = norm(ctx, x, w.dec_final_norm);
    graph::set_name(before, "dec.out_before_head");
    ggml_tensor * raw = ggml_mul_mat(ctx, w.lm_head, before);
    graph::set_name(raw, "dec.logits_raw");
    ggml_tensor * out = raw;
    // Softmax and log keep the order of the scores, so the greedy path skips them and takes the
    // maximum of the raw logits.
    if (!with_argmax) {
        out = ggml_log(ctx, ggml_soft_max(ctx, raw));
        graph::set_name(out, "dec.logits");
        g.logprobs = out;
    }
    if (first) {
        g.before_head = before;
        g.logits_raw = raw;
        dump_mark_output(before);
        dump_mark_output(raw);
    }
    ggml_set_output(out);
    g.output = out;
    if (with_argmax) {
        ggml_tensor * last = out;
        // Just the last token predicts what follows, so for a prompt of n tokens the maximum is
        // taken on row n - 1.
        if (n > 1) {
            last = ggml_cont(ctx, ggml_view_2d(ctx, out, out->ne[0], 1, out->nb[1],
                                               static_cast<size_t>(n - 1) * out->nb[1]));
        }
        g.argmax = ggml_argmax(ctx, last);
        graph::set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(g.graph, g.argmax);
    } else {
        ggml_build_forward_expand(g.graph, out);
    }
    return g;
}

int generation_budget(const HParams & hp, int t_enc) {
    const int64_t p = hp.max_position_embeddings;
    if (hp.frame_len < 1) {
        return static_cast<int>(p);
    }
    const int64_t samples = int64_t{t_enc} * 4 * hp.frame_len;
    // Four input frames make one encoder frame, so t_enc = 100 with frame_len = 80 stands for
    // 32000 samples and gives 13 + 24 = 37 steps. The division rounds down, and the 24 leaves room
    // for steps on very short input.
    const int64_t budget = 13 * samples / 32000 + 24;
    // The position limit caps the result: 37 steps with a limit of 30 become 30. A limit below 1
    // does not cap a positive budget.
    if (budget < 1 || (p >= 1 && budget >= p)) {
        return static_cast<int>(p);
    }
    return static_cast<int>(budget);
}

} // namespace murmex::moonshine_streaming
