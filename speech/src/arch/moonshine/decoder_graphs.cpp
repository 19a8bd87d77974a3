/*
 * Builds the decoder's ggml graphs without running them. The cross builders project the encoder
 * output into the cross cache and have to be computed before a graph that attends to it. The
 * decoder graph takes a run of tokens after n_past cached ones; the step graphs take one token per
 * utterance and pick its cache row at run time. These three write their keys and values to the
 * self cache, then read it back. Writers and readers share the cache layouts, so a stride changed
 * in one has to change in the other.
 */
#include "arch/moonshine/graph_parts.h"

#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::moonshine {
namespace {

// Node capacities for ggml_new_graph_custom. A graph cannot grow past its capacity, so more layers
// or more nodes per layer may need these raised.
constexpr size_t cross_graph_nodes = 4096;
constexpr size_t cross_batched_graph_nodes = 8192;
constexpr size_t decoder_graph_nodes = 8192;
constexpr size_t batched_step_graph_nodes = 16384;

// ggml views take strides and offsets in bytes, while the cache layouts here are counted in
// elements: 288 elements of an F16 cache are 576 bytes.
size_t bytes(const ggml_tensor * cache, int64_t elements) {
    return static_cast<size_t>(elements) * ggml_element_size(cache);
}

// Cross-attention of [d, n] queries over layer l's T cached frames.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * z, const DecoderLayer & l, const KvCache & kv,
                              const parts::Heads & h, size_t layer, int64_t t, bool flash) {
    const int64_t n = z->ne[1];
    ggml_tensor * q = parts::split_heads(ctx, graph::mul_mat_f32(ctx, l.cross_q, z), h, n);
    const int64_t width = kv.cross_d / h.n;
    // Layers are packed at t frames, not at the cache's n_cross, so t has to be the frame count
    // the cross graph was built with. With t = 100 and cross_d = 320, layer 2 starts at element
    // 64000.
    const int64_t offset = static_cast<int64_t>(layer) * t * kv.cross_d;
    const auto view = [&](ggml_tensor * cache) {
        return ggml_view_3d(ctx, cache, width, t, h.n, bytes(cache, width), bytes(cache, t * width),
                            bytes(cache, offset));
    };
    ggml_tensor * k = view(kv.cross_k);
    ggml_tensor * v = view(kv.cross_v);
    // The cached heads can be wider than h.padded, so attention is asked for the larger of the two
    // widths.
    parts::Heads wide = h;
    wide.padded = std::max(h.padded, width);
    return graph::mul_mat_f32(ctx, l.cross_out, parts::attention(ctx, q, k, v, nullptr, wide, flash));
}

// Copies projected keys or values x [d, T, B] into the cross cache at `offset` elements, laid out as
// [width, T, H, B]: each head's frames in one run (the steps' one-query attention streams through them
// head by head). The columns past a head's own width are never written and stay zero from allocation.
ggml_tensor * store_cross(ggml_context * ctx, ggml_tensor * x, ggml_tensor * cache, const HParams & hp,
                          const KvCache & kv, int64_t offset) {
    const parts::Heads h = parts::decoder_heads(hp);
    const int64_t width = kv.cross_d / h.n;
    const int64_t t = x->ne[1];
    // A 2-D x has ne[2] = 1, so the single-utterance builder passes through here as a batch of
    // one.
    const int64_t b = x->ne[2];
    ggml_tensor * heads = ggml_permute(ctx, ggml_reshape_4d(ctx, x, h.dim, h.n, t, b), 0, 2, 1, 3);
    // Rows are h.dim long but lie `width` apart: with a head of 36 in a width of 40, each row
    // writes 36 elements and steps over 4. The utterance stride t * cross_d equals width * t * h.n
    // only if cross_d is a multiple of the head count.
    ggml_tensor * rows =
        ggml_view_4d(ctx, cache, h.dim, t, h.n, b, bytes(cache, width), bytes(cache, t * width),
                     bytes(cache, t * kv.cross_d), bytes(cache, offset));
    return ggml_cpy(ctx, heads, rows);
}

// Final norm, then the output head. A caller that also wants the normalised states passes
// before_head; the step graphs pass null.
ggml_tensor * head_logits(ggml_context * ctx, const Weights & w, ggml_tensor * x,
                          ggml_tensor ** before_head) {
    ggml_tensor * normed = parts::norm(ctx, x, w.dec_final_norm);
    if (before_head != nullptr) {
        *before_head = normed;
    }
    return graph::mul_mat_f32(ctx, w.output_head, normed);
}

} // namespace

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc) {
    CrossKvGraph g;
    // One utterance may use the frames of the whole batch, because layers are packed by t_enc:
    // n_cross = 100 with batch = 4 admits t_enc up to 400.
    if (ctx == nullptr || t_enc <= 0 || kv.cross_k == nullptr ||
        static_cast<int64_t>(t_enc) > kv.n_cross * static_cast<int64_t>(kv.batch)) {
        log(MURMEX_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
            t_enc);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.encoder_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, cross_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    // Elements per layer. cross_attention derives the same offset from its own t.
    const int64_t span = static_cast<int64_t>(t_enc) * kv.cross_d;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        ggml_tensor * k = graph::mul_mat_f32(ctx, layer.cross_k, g.encoder_out);
        ggml_tensor * v = graph::mul_mat_f32(ctx, layer.cross_v, g.encoder_out);
        const int64_t offset = static_cast<int64_t>(l) * span;
        // No later node uses the copies, so each is expanded as a root of its own; otherwise it
        // would not be part of the graph.
        ggml_build_forward_expand(g.graph, store_cross(ctx, k, kv.cross_k, hp, kv, offset));
        ggml_build_forward_expand(g.graph, store_cross(ctx, v, kv.cross_v, hp, kv, offset));
    }
    return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch) {
    CrossKvGraph g;
    // The shape has to match the cache exactly, since the batched step graph finds each utterance
    // by strides made from t_max and batch. A mismatch returns without a message.
    if (ctx == nullptr || t_max <= 0 || batch <= 0 || kv.cross_k == nullptr || kv.n_cross != t_max ||
        kv.batch != batch) {
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_max, batch);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, cross_batched_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }
    const int64_t block = static_cast<int64_t>(t_max) * kv.cross_d;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        ggml_tensor * k = graph::mul_mat_f32(ctx, layer.cross_k, g.encoder_out);
        ggml_tensor * v = graph::mul_mat_f32(ctx, layer.cross_v, g.encoder_out);
        // The order is layer, utterance, head, frame. With batch = 4, t_max = 100 and cross_d =
        // 320, a block is 32000 elements and layer 2 starts at 256000.
        const int64_t offset = static_cast<int64_t>(l) * batch * block;
        ggml_build_forward_expand(g.graph, store_cross(ctx, k, kv.cross_k, hp, kv, offset));
        ggml_build_forward_expand(g.graph, store_cross(ctx, v, kv.cross_v, hp, kv, offset));
    }
    return g;
}

// Runs n_tokens through every layer, storing their keys and values at cache positions n_past to
// n_past + n_tokens - 1 and attending over everything up to there. Positions before n_past must
// already have been filled by earlier graphs.
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int n_tokens, int n_past, int t_enc, bool with_argmax,
                                 bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void *>(ctx), n_tokens, t_enc);
        return g;
    }
    const int n_kv = n_past + n_tokens;
    if (n_past < 0 || n_kv > kv.n_ctx || kv.self_k == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    const parts::Heads h = parts::decoder_heads(hp);
    // Intermediate tensors are marked for dumping only in the graph that starts from an empty
    // cache.
    const bool first = n_past == 0;

    g.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
    ggml_set_name(g.tokens, "dec.token_ids");
    ggml_set_input(g.tokens);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
    ggml_set_name(g.positions, "dec.pos_ids");
    ggml_set_input(g.positions);
    ggml_tensor * mask = nullptr;
    // A single token may attend to all n_kv positions, itself included, so it needs no mask, and
    // causal_mask is not created. With n_past = 5 and n_tokens = 3 the mask has 3 rows of 8
    // columns. It is filled as F32 and cast once for use by all layers.
    if (n_tokens >= 2) {
        g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens);
        ggml_set_name(g.causal_mask, "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }

    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens);
    ggml_set_name(x, "dec.token_emb");
    g.token_emb = first ? dump_mark_output(x) : nullptr;
    // Scaling by 1 leaves the values alone; it gives a second tensor that can carry its own name
    // and dump mark.
    x = ggml_scale(ctx, x, 1.0f);
    ggml_set_name(x, "dec.embed_sum");
    g.embed_sum = first ? dump_mark_output(x) : nullptr;

    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t span = static_cast<int64_t>(n_tokens) * h.d;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        ggml_tensor * z = parts::norm(ctx, x, layer.norm_self);
        ggml_tensor * q =
            ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_q, z), h.dim, h.n, n_tokens);
        ggml_tensor * k =
            ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_k, z), h.dim, h.n, n_tokens);
        ggml_tensor * v = graph::mul_mat_f32(ctx, layer.self_v, z);
        // Queries go to [dim, n_tokens, H] for attention. Keys stay [dim, H, n_tokens], so each
        // token is one run of h.d elements and the whole block can be copied flat into the cache.
        q = ggml_cont(ctx, ggml_permute(ctx, parts::rope(ctx, q, g.positions, h), 0, 2, 1, 3));
        // Keys are rotated before they are stored, so cached ones are used as they are by later
        // graphs. The positions must therefore continue across calls.
        k = parts::rope(ctx, k, g.positions, h);
        // Here a layer takes the full n_ctx rows, however many are filled. With n_ctx = 448 and
        // h.d = 288, layer 1 starts at element 129024, and n_past = 5 moves the write to 130464.
        const int64_t layer_start = static_cast<int64_t>(l) * kv.n_ctx * h.d;
        // The byte offset is taken from self_k but also used for self_v, so the two caches must
        // have the same element type.
        const size_t write_at = bytes(kv.self_k, layer_start + static_cast<int64_t>(n_past) * h.d);
        // The reads below view the cache itself and do not depend on these copies. Only expanding
        // the copies first places them earlier in the graph; moved after the reads, attention
        // would see stale rows for the new tokens.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, span, write_at)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, span, write_at)));
        ggml_tensor * keys = ggml_cont(ctx, parts::cache_view(ctx, kv.self_k, h, n_kv, layer_start));
        ggml_tensor * values = ggml_cont(ctx, parts::cache_view(ctx, kv.self_v, h, n_kv, layer_start));
        ggml_tensor * attended = parts::attention(ctx, q, keys, values, mask, h, flash);
        x = ggml_add(ctx, x, graph::mul_mat_f32(ctx, layer.self_out, attended));

        z = parts::norm(ctx, x, layer.norm_cross);
        x = ggml_add(ctx, x, cross_attention(ctx, z, layer, kv, h, l, t_enc, flash));
        z = parts::norm(ctx, x, layer.norm_ffn);
        x = ggml_add(ctx, x, parts::gated_ffn(ctx, z, layer));
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        ggml_set_name(x, name);
        if (first) {
            g.blocks.push_back(dump_mark_output(x));
        }
    }

    ggml_tensor * before_head = nullptr;
    ggml_tensor * raw = head_logits(ctx, w, x, &before_head);
    ggml_set_name(before_head, "dec.out_before_head");
    ggml_set_name(raw, "dec.logits_raw");
    // Softmax and log keep the order of the logits, so the argmax path skips both and outputs the
    // raw values.
    if (with_argmax) {
        g.output = raw;
    } else {
        g.output = ggml_log(ctx, ggml_soft_max(ctx, raw));
        ggml_set_name(g.output, "dec.logits");
    }
    ggml_set_output(g.output);
    if (with_argmax) {
        ggml_tensor * last = raw;
        // Only the last token's row predicts what comes next: with n_tokens = 3 the view starts 2
        // rows in. One token is already a single row.
        if (n_tokens > 1) {
            last = ggml_cont(ctx, ggml_view_2d(ctx, raw, raw->ne[0], 1, raw->nb[1],
                                               static_cast<size_t>(n_tokens - 1) * raw->nb[1]));
        }
        g.argmax = ggml_argmax(ctx, last);
        ggml_set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        // The argmax is computed from the raw logits, so expanding it also brings in g.output.
        ggml_build_forward_expand(g.graph, g.argmax);
    } else {
        ggml_build_forward_expand(g.graph, g.output);
    }
    // With argmax there is no log-softmax tensor, so logprobs is null.
    if (first) {
        g.before_head = dump_mark_output(before_head);
        g.logits_raw = dump_mark_output(raw);
        g.logprobs = with_argmax ? nullptr : dump_mark_output(g.output);
    }
    return g;
}

// One token at a cache row given as input. The graph's shape depends on max_n_kv and t_enc but not
// on the current position, so the same graph can serve successive steps with new token, position,
// kv_idx and mask values.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, int t_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx || kv.self_k == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const parts::Heads h = parts::decoder_heads(hp);
    g.token = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.token, "step.token_id");
    ggml_set_input(g.token);
    g.position = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_name(g.position, "step.pos_id");
    ggml_set_input(g.position);
    g.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
    ggml_set_name(g.kv_idx, "step.kv_idx");
    ggml_set_input(g.kv_idx);
    // Attention always reads rows 0 to max_n_kv - 1, written or not, so the mask has to hide the
    // rest. With max_n_kv = 64 and kv_idx = 10, columns 11 to 63 must be masked out. kv_idx has to
    // stay below max_n_kv, or the token's own row falls outside the view.
    g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
    ggml_set_name(g.mask, "step.mask");
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
        return g;
    }

    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        ggml_tensor * z = parts::norm(ctx, x, layer.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_q, z), h.dim, h.n, 1);
        ggml_tensor * k = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_k, z), h.dim, h.n, 1);
        ggml_tensor * v = graph::mul_mat_f32(ctx, layer.self_v, z);
        // One token: [hd, H, 1] is already laid out as [hd, 1, H].
        q = ggml_reshape_3d(ctx, parts::rope(ctx, q, g.position, h), h.dim, 1, h.n);
        k = parts::rope(ctx, k, g.position, h);
        const size_t layer_at = bytes(kv.self_k, static_cast<int64_t>(l) * kv.n_ctx * h.d);
        // The view covers all n_ctx rows of the layer, so kv_idx counts from the layer's first
        // row, not from the start of the cache.
        const auto layer_rows = [&](ggml_tensor * cache) {
            return ggml_view_2d(ctx, cache, h.d, kv.n_ctx, bytes(cache, h.d), layer_at);
        };
        // The reads are views of the written rows, so they come after the writes.
        ggml_tensor * k_rows =
            ggml_set_rows(ctx, layer_rows(kv.self_k), ggml_reshape_2d(ctx, k, h.d, 1), g.kv_idx);
        ggml_tensor * v_rows = ggml_set_rows(ctx, layer_rows(kv.self_v), v, g.kv_idx);
        // The start is 0 because k_rows and v_rows already begin at this layer.
        ggml_tensor * keys = parts::cache_view(ctx, k_rows, h, max_n_kv, 0);
        ggml_tensor * values = parts::cache_view(ctx, v_rows, h, max_n_kv, 0);
        // Flash attention takes the strided cache views directly; the other path is given
        // contiguous copies.
        if (!flash) {
            keys = ggml_cont(ctx, keys);
            values = ggml_cont(ctx, values);
        }
        x = ggml_add(ctx, x,
                     graph::mul_mat_f32(ctx, layer.self_out,
                                        parts::attention(ctx, q, keys, values, g.mask, h, flash)));
        z = parts::norm(ctx, x, layer.norm_cross);
        x = ggml_add(ctx, x, cross_attention(ctx, z, layer, kv, h, l, t_enc, flash));
        z = parts::norm(ctx, x, layer.norm_ffn);
        x = ggml_add(ctx, x, parts::gated_ffn(ctx, z, layer));
    }
    g.argmax = ggml_argmax(ctx, head_logits(ctx, w, x, nullptr));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    // Set last, so it is filled in only when the whole graph was built.
    g.max_n_kv = max_n_kv;
    return g;
}

// The step for several utterances at once, one token each. Every utterance has its own position,
// cache row and masks, so they may be at different lengths.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash) {
    BatchedStepGraph g;
    // attend below calls ggml_flash_attn_ext directly and has no other path.
    if (!flash) {
        log(MURMEX_LOG_ERROR, "moonshine step(batched): requires flash path");
        return g;
    }
    if (ctx == nullptr || n_kv <= 0 || t_max <= 0 || batch <= 0 || kv.self_k == nullptr || n_kv > kv.n_ctx ||
        kv.batch != batch || kv.n_cross != t_max) {
        return g;
    }
    const parts::Heads h = parts::decoder_heads(hp);
    const int64_t b = batch;
    g.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b);
    ggml_set_name(g.tokens, "step.token_ids");
    ggml_set_input(g.tokens);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b);
    ggml_set_name(g.positions, "step.pos_ids");
    ggml_set_input(g.positions);
    // One row index per utterance, matched to the third dimension of the cache views by
    // ggml_set_rows.
    g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, b);
    ggml_set_name(g.kv_idx, "step.kv_idx");
    ggml_set_input(g.kv_idx);
    g.self_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, b);
    ggml_set_name(g.self_mask, "step.self_mask");
    ggml_set_input(g.self_mask);
    // Hides the padding frames of shorter utterances: one with 80 frames under t_max = 100 needs
    // columns 80 to 99 masked out.
    g.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, b);
    ggml_set_name(g.cross_mask, "step.cross_mask");
    ggml_set_input(g.cross_mask);
    // Uploaded once per graph but read at every step: as an output its memory is never lent to later
    // nodes of the graph.
    ggml_set_output(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, batched_step_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }

    // The cache holds [dim, H, position], and swapping two strides reads it as [dim, position, H]
    // without a copy. With h.d = 288 and h.dim = 36, position 5 of head 3 is at 5 * 288 + 3 * 36 =
    // 1548.
    const auto heads_view = [&](ggml_tensor * base, ggml_tensor * cache, int64_t n, int64_t batch_stride,
                                int64_t offset) {
        return ggml_view_4d(ctx, base, h.dim, n, h.n, b, bytes(cache, h.d), bytes(cache, h.dim),
                            bytes(cache, batch_stride), bytes(cache, offset));
    };
    // [hd, H, B] -> [hd, 1, H, B]: one query per utterance.
    const auto queries = [&](ggml_tensor * q) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, h.dim, h.n, b, 1), 0, 2, 3, 1));
    };
    const auto attend = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        // Query, key and value are brought to one width with trailing zeros. They add nothing to
        // the dot products, and the extra value columns are cut off again below.
        const int64_t width = std::max({h.padded, k->ne[0], v->ne[0]});
        const auto widen = [&](ggml_tensor * t) {
            return t->ne[0] < width ? ggml_pad(ctx, t, static_cast<int>(width - t->ne[0]), 0, 0, 0) : t;
        };
        q = widen(q);
        k = widen(k);
        v = widen(v);
        // The scale uses the head's real size, not the padded width, or padding would change the
        // scores. For h.dim = 36 it is 1/6.
        ggml_tensor * out =
            ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(h.dim)), 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        // The result is [width, H, 1, B]. Padding sits at the end of each head, so it is removed
        // per head before the heads are joined; the copy makes the data contiguous for the
        // reshape.
        if (width > h.dim) {
            out = ggml_cont(ctx, ggml_view_4d(ctx, out, h.dim, out->ne[1], out->ne[2], out->ne[3], out->nb[1],
                                              out->nb[2], out->nb[3], 0));
        }
        return ggml_reshape_2d(ctx, out, h.d, b);
    };

    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.tokens); // [d, B]
    const int64_t self_block = static_cast<int64_t>(kv.n_ctx) * h.d;
    const int64_t cross_block = static_cast<int64_t>(t_max) * kv.cross_d;
    const int64_t cross_width = kv.cross_d / h.n;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        ggml_tensor * z = parts::norm(ctx, x, layer.norm_self);
        ggml_tensor * q = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_q, z), h.dim, h.n, b);
        ggml_tensor * k = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.self_k, z), h.dim, h.n, b);
        ggml_tensor * v = graph::mul_mat_f32(ctx, layer.self_v, z);
        q = queries(parts::rope(ctx, q, g.positions, h));
        k = parts::rope(ctx, k, g.positions, h);
        // Unlike in the single-utterance graphs, each layer holds b blocks of n_ctx rows, one per
        // utterance.
        const int64_t self_at = static_cast<int64_t>(l) * b * self_block;
        const auto layer_rows = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, h.d, kv.n_ctx, b, bytes(cache, h.d), bytes(cache, self_block),
                                bytes(cache, self_at));
        };
        ggml_tensor * k_rows =
            ggml_set_rows(ctx, layer_rows(kv.self_k), ggml_reshape_3d(ctx, k, h.d, 1, b), g.kv_idx);
        ggml_tensor * v_rows =
            ggml_set_rows(ctx, layer_rows(kv.self_v), ggml_reshape_3d(ctx, v, h.d, 1, b), g.kv_idx);
        // Viewing the result of ggml_set_rows, not the cache, makes the read depend on the write
        // and so run after it.
        ggml_tensor * keys = heads_view(k_rows, kv.self_k, n_kv, self_block, 0);
        ggml_tensor * values = heads_view(v_rows, kv.self_v, n_kv, self_block, 0);
        x = ggml_add(ctx, x, graph::mul_mat_f32(ctx, layer.self_out, attend(q, keys, values, g.self_mask)));

        z = parts::norm(ctx, x, layer.norm_cross);
        ggml_tensor * cq =
            queries(ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, layer.cross_q, z), h.dim, h.n, b));
        const int64_t cross_at = static_cast<int64_t>(l) * b * cross_block;
        // Cross heads are stored one after another, so the frame stride is cross_width and the
        // head stride t_max * cross_width. heads_view assumes the self cache's interleaved order
        // and does not fit here.
        const auto cross_view = [&](ggml_tensor * cache) {
            return ggml_view_4d(ctx, cache, cross_width, t_max, h.n, b, bytes(cache, cross_width),
                                bytes(cache, t_max * cross_width), bytes(cache, cross_block),
                                bytes(cache, cross_at));
        };
        ggml_tensor * ck = cross_view(kv.cross_k);
        ggml_tensor * cv = cross_view(kv.cross_v);
        x = ggml_add(ctx, x, graph::mul_mat_f32(ctx, layer.cross_out, attend(cq, ck, cv, g.cross_mask)));
        z = parts::norm(ctx, x, layer.norm_ffn);
        x = ggml_add(ctx, x, parts::gated_ffn(ctx, z, layer));
    }
    g.argmax = ggml_argmax(ctx, head_logits(ctx, w, x, nullptr));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    g.n_kv = n_kv;
    g.batch = batch;
    return g;
}

} // namespace murmex::moonshine
