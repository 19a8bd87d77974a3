/*
 * Builds the ggml graphs of a cached encoder-decoder: cross graphs project the encoder output into
 * keys and values, and decoder graphs embed tokens, run the layers and end in logits or an
 * arg-max. Nothing is computed while building; results appear when the caller runs the graphs, and
 * the cache tensors carry state from one run to the next. A cross graph has to run first, because
 * the decoder graphs read the cross cache without filling it. The multi-token graph and the
 * single-sequence step graph place self rows identically, so a prompt run through the former can
 * be continued token by token with the latter. The batched pair adds a sequence axis to the cache
 * offsets and needs a cache made for exactly that batch.
 */
#include "blocks/encdec_decoder.h"

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "core/repacked_weights.h"

#include <cmath>

namespace murmex::encdec {
namespace {

// Node capacities are fixed when a graph is created, and ggml asserts when a graph outgrows its
// own. Nodes grow with the layer count, so a deeper decoder or more operations per layer must
// still fit.
constexpr size_t cross_graph_nodes = 4096;
constexpr size_t cross_batched_graph_nodes = 8192;
constexpr size_t decoder_graph_nodes = 8192;
constexpr size_t batched_step_graph_nodes = 16384;

// Turns an element count into a byte offset or stride for the cache's own type: 1024 elements are
// 2048 bytes in an F16 cache and 4096 in an F32 one. This holds for types that store elements
// singly, not for block-quantised ones.
size_t bytes(const ggml_tensor * cache, int64_t elements) {
    return static_cast<size_t>(elements) * ggml_element_size(cache);
}

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    // The input flag makes the allocator place the tensor at the start of the graph. Its memory
    // may still be reused after its last reader, so values have to be uploaded before each run.
    ggml_set_input(t);
    return t;
}

// Attention geometry in 64 bits, so that offsets multiplied from d do not overflow int.
struct Heads {
    int64_t d = 0;
    int64_t n = 0;
    int64_t dim = 0;
    float scale = 1.0f;
};

// A head count of zero or less becomes one head, which avoids a division by zero. The width should
// divide evenly, since the reshapes need dim x n to equal d: 1024 over 16 heads gives dim 64 and
// scale 1/8.
Heads heads_of(int n_heads, int d) {
    Heads h;
    h.d = d;
    h.n = n_heads > 0 ? n_heads : 1;
    h.dim = h.d / h.n;
    h.scale = 1.0f / std::sqrt(static_cast<float>(h.dim));
    return h;
}

// [hd, n_rows, H] of a cache with rows of D elements.
ggml_tensor * cache_heads(ggml_context * ctx, ggml_tensor * cache, const Heads & h, int64_t rows,
                          int64_t offset_elements) {
    // No data moves: one row holds the heads side by side, so stepping a row skips D elements and
    // stepping a head skips hd. With D = 8 and two heads, row 3 of head 1 starts 3 x 8 + 4 = 28
    // elements after the offset.
    return ggml_view_3d(ctx, cache, h.dim, rows, h.n, bytes(cache, h.d), bytes(cache, h.dim),
                        bytes(cache, offset_elements));
}

// q [hd, n, H] over k, v [hd, n_kv, H] -> [D, n].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                     ggml_tensor * mask, const Heads & h, bool flash) {
    // The number of queries, which can differ from the number of cached rows in k and v.
    const int64_t n = q->ne[1];
    if (flash) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, h.scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        // Flash attention returns [hd, H, n], with the heads of a token already adjacent, so a
        // reshape alone joins them.
        return ggml_reshape_2d(ctx, out, h.d, n);
    }
    // The explicit path: scores [n_kv, n, H] from the products of keys and queries, with F32
    // precision requested as on the flash path. The key view interleaves the heads in memory,
    // hence the contiguous copy.
    ggml_tensor * kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    kq = ggml_soft_max_ext(ctx, kq, mask, h.scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to
    // [n_kv, hd, H] to be weighted over the cached rows. The product is [hd, n, H], and the heads
    // must be moved next to each other before the reshape to [D, n].
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor * kqv = ggml_mul_mat(ctx, vt, kq);
    kqv = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, kqv, h.d, n);
}

// [D, n] -> [hd, n, H].
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, const Heads & h) {
    // The reshape has to cut D into [hd, H] first, as that is how a row lies in memory; the
    // permute then swaps heads and tokens without copying.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, h.dim, h.n, x->ne[1]), 0, 2, 1, 3);
}

// Sums the token and position rows, then normalises. The two out pointers go together: only
// token_emb is tested, so a caller passing it must pass pos_emb as well.
ggml_tensor * embed(ggml_context * ctx, const Decoder & dec, ggml_tensor * tokens, ggml_tensor * positions,
                    ggml_tensor ** token_emb, ggml_tensor ** pos_emb) {
    ggml_tensor * t = ggml_get_rows(ctx, dec.token_embed, tokens);
    ggml_tensor * p = ggml_get_rows(ctx, dec.pos_enc, positions);
    if (token_emb != nullptr) {
        *token_emb = t;
        *pos_emb = p;
    }
    return graph::layer_norm(ctx, ggml_add(ctx, t, p), dec.embed_norm_w, dec.embed_norm_b);
}

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const LayerWeights & l, const Decoder & dec) {
    ggml_tensor * h = graph::linear(ctx, x, l.ffn_up_w, l.ffn_up_b);
    h = dec.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
    return graph::linear(ctx, h, l.ffn_down_w, l.ffn_down_b);
}

// Final norm and projection to the vocabulary; before_head, when given, receives the normed state
// that the projection reads.
ggml_tensor * head(ggml_context * ctx, const Decoder & dec, ggml_tensor * x, ggml_tensor ** before_head) {
    ggml_tensor * normed = graph::layer_norm(ctx, x, dec.norm_w, dec.norm_b);
    if (before_head != nullptr) {
        *before_head = normed;
    }
    return graph::linear(ctx, normed, dec.head_w, dec.head_b);
}

// A missing layer list counts as zero layers, so the loops below are skipped rather than
// dereferencing null.
size_t layer_count(const Decoder & dec) {
    return dec.layers != nullptr ? dec.layers->size() : 0;
}

} // namespace

// Order within `out` is two cross matrices, then whatever append_step_weights adds, layer by
// layer; biases and norms are not offered because they are not product operands.
void append_product_weights(const std::vector<LayerWeights> & layers, std::vector<ggml_tensor *> & out) {
    for (const LayerWeights & l : layers) {
        // Cross K and V are taken once over every encoder frame; the rest serve the token steps.
        out.insert(out.end(), {l.cross_k_w, l.cross_v_w});
        append_step_weights({l.self_q_w, l.self_k_w, l.self_v_w, l.self_o_w, l.cross_q_w, l.cross_o_w,
                             l.ffn_up_w, l.ffn_down_w},
                            out);
    }
}

// Fills the cache for one sequence: the offsets carry no batch term. An invalid argument returns a
// record whose graph is null, which is what callers have to test.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Decoder & dec, const Cache & kv, int t_enc,
                                  const char * label) {
    CrossKvGraph g;
    if (ctx == nullptr || t_enc <= 0 || kv.cross_k == nullptr || t_enc > kv.n_cross) {
        log(MURMEX_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", label, static_cast<void *>(ctx),
            t_enc);
        return g;
    }
    const int64_t d = dec.d_model;
    g.encoder_out = input(ctx, GGML_TYPE_F32, d, t_enc, 1, 1, "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, cross_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", label);
        return g;
    }
    // Layers are packed t_enc frames apart, not n_cross. cross_attention computes its offset the
    // same way, so a decoder graph must be built with the t_enc that filled the cache; with
    // another value, layers after the first would read the wrong frames.
    const int64_t span = d * t_enc;
    for (size_t l = 0; l < layer_count(dec); ++l) {
        const LayerWeights & layer = (*dec.layers)[l];
        ggml_tensor * k = graph::linear(ctx, g.encoder_out, layer.cross_k_w, layer.cross_k_b);
        ggml_tensor * v = graph::linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b);
        // The offset comes from cross_k and serves cross_v too, so both caches need the same
        // element type.
        const size_t at = bytes(kv.cross_k, static_cast<int64_t>(l) * span);
        // Nothing later in the graph consumes the copies, so each is expanded explicitly;
        // otherwise it would not be part of the graph.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, span, at)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, span, at)));
    }
    g.graph = gf;
    return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Decoder & dec, const Cache & kv,
                                          int t_max, int batch) {
    CrossKvGraph g;
    // Equality is required here, not just room: batch and t_max set the strides between sequences
    // and layers, and the batched step graph derives the same strides from its own arguments.
    if (ctx == nullptr || t_max <= 0 || batch <= 0 || kv.cross_k == nullptr || kv.n_cross != t_max ||
        kv.batch != batch) {
        return g;
    }
    const int64_t d = dec.d_model;
    g.encoder_out = input(ctx, GGML_TYPE_F32, d, t_max, batch, 1, "dec.encoder_out");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, cross_batched_graph_nodes, false);
    if (gf == nullptr) {
        return g;
    }
    // One sequence's frames in elements. A layer holds `batch` such blocks, so with batch 4, layer
    // 2 starts at block 8. Padding frames of shorter sequences are projected as well; the step's
    // cross_mask is the means to hide them.
    const int64_t block = d * t_max;
    for (size_t l = 0; l < layer_count(dec); ++l) {
        const LayerWeights & layer = (*dec.layers)[l];
        ggml_tensor * k = graph::linear(ctx, g.encoder_out, layer.cross_k_w, layer.cross_k_b);
        ggml_tensor * v = graph::linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b);
        const size_t at = bytes(kv.cross_k, static_cast<int64_t>(l) * batch * block);
        const auto view = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, d, t_max, batch, bytes(cache, d), bytes(cache, block), at);
        };
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, view(kv.cross_k)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, view(kv.cross_v)));
    }
    g.graph = gf;
    return g;
}

ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const Cache & kv, ggml_tensor * q_w,
                              ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int d,
                              int layer, int t_enc, bool flash) {
    const Heads h = heads_of(n_heads, d);
    ggml_tensor * q = split_heads(ctx, graph::linear(ctx, x, q_w, q_b), h);
    // The layer stride is t_enc frames, matching build_cross_kv_graph. No mask is passed below, so
    // each query attends to all t_enc frames.
    const int64_t at = static_cast<int64_t>(layer) * h.d * t_enc;
    ggml_tensor * k = cache_heads(ctx, kv.cross_k, h, t_enc, at);
    ggml_tensor * v = cache_heads(ctx, kv.cross_v, h, t_enc, at);
    return graph::linear(ctx, attend(ctx, q, k, v, nullptr, h, flash), o_w, o_b);
}

// Runs a block of tokens at once, writing their keys and values behind the n_past rows already
// cached. Those earlier rows must come from previous runs, since this graph reads them but does
// not compute them.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_tokens,
                                    int n_past, int t_enc, bool argmax, bool flash, const char * label) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", label,
            static_cast<void *>(ctx), n_tokens, t_enc);
        return g;
    }
    // Rows visible after this block: 5 cached and 3 new make 8. The sum is taken in 64 bits so
    // that it cannot overflow before the check against n_ctx.
    const int64_t n_kv = int64_t{n_past} + n_tokens;
    if (n_past < 0 || n_kv > kv.n_ctx || kv.self_k == nullptr || t_enc > kv.n_cross) {
        log(MURMEX_LOG_ERROR, "%s decoder_kv: %lld positions exceed the cache's %d", label,
            static_cast<long long>(n_kv), kv.n_ctx);
        return g;
    }
    const Heads h = heads_of(dec.n_heads, dec.d_model);
    g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor * x = embed(ctx, dec, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
    ggml_set_name(g.token_emb, "dec.token_emb");
    ggml_set_name(g.pos_emb, "dec.pos_emb");
    ggml_set_name(x, "dec.embed_norm");
    g.embed_norm = x;
    ggml_tensor * mask = nullptr;
    // A lone token is the newest position and may see all n_kv rows, so it gets no mask and
    // causal_mask stays null; callers must check before uploading. Otherwise there is one row per
    // new token and one column per cache row, added to the scores: 0 keeps a position, minus
    // infinity hides it. With n_past 5 and 3 tokens, the first row has to hide columns 6 and 7.
    if (n_tokens >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        // Callers upload plain floats, while ggml's CPU flash attention reads its mask as F16.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", label);
        return g;
    }
    const int64_t span = h.d * n_tokens;
    for (size_t l = 0; l < layer_count(dec); ++l) {
        const LayerWeights & layer = (*dec.layers)[l];
        LayerOutputs outs;

        ggml_tensor * z = graph::layer_norm(ctx, x, layer.norm1_w, layer.norm1_b);
        ggml_tensor * q = split_heads(ctx, graph::linear(ctx, z, layer.self_q_w, layer.self_q_b), h);
        ggml_tensor * k = graph::linear(ctx, z, layer.self_k_w, layer.self_k_b);
        ggml_tensor * v = graph::linear(ctx, z, layer.self_v_w, layer.self_v_b);
        // Counted in elements from the start of the cache. With n_ctx 100, D 8 and n_past 5, layer
        // 1 starts at 800 and its new rows at 840, which is byte 1680 in an F16 cache.
        const int64_t layer_at = static_cast<int64_t>(l) * kv.n_ctx * h.d;
        const size_t write_at = bytes(kv.self_k, layer_at + int64_t{n_past} * h.d);
        // Expanding the copies now puts them in the graph ahead of the attention. The views below
        // are taken from the cache tensor itself and carry no dependency on the copies, so this
        // order alone makes the reads see the new rows.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, span, write_at)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, span, write_at)));
        // Starts at the layer's first row, not at write_at, so the window covers past and new
        // positions together.
        ggml_tensor * keys = cache_heads(ctx, kv.self_k, h, n_kv, layer_at);
        ggml_tensor * values = cache_heads(ctx, kv.self_v, h, n_kv, layer_at);
        outs.self_attn =
            graph::linear(ctx, attend(ctx, q, keys, values, mask, h, flash), layer.self_o_w, layer.self_o_b);
        x = ggml_add(ctx, x, outs.self_attn);

        z = graph::layer_norm(ctx, x, layer.norm2_w, layer.norm2_b);
        outs.cross_attn =
            cross_attention(ctx, z, kv, layer.cross_q_w, layer.cross_q_b, layer.cross_o_w, layer.cross_o_b,
                            dec.n_heads, dec.d_model, static_cast<int>(l), t_enc, flash);
        x = ggml_add(ctx, x, outs.cross_attn);

        z = graph::layer_norm(ctx, x, layer.norm3_w, layer.norm3_b);
        outs.ffn = feed_forward(ctx, z, layer, dec);
        x = ggml_add(ctx, x, outs.ffn);
        outs.out = x;
        // These handles are not marked as outputs, so the allocator may reuse their memory later
        // in the run; a caller that wants their values has to mark them before allocation.
        g.layers.push_back(outs);
    }
    ggml_tensor * raw = head(ctx, dec, x, &g.before_head);
    ggml_set_name(g.before_head, "dec.out_before_head");
    ggml_set_name(raw, "dec.logits_raw");
    g.logits_raw = raw;
    // The arg-max needs no log-softmax, because softmax keeps the order of the scores.
    g.logits = argmax || !dec.log_softmax ? raw : ggml_log(ctx, ggml_soft_max(ctx, raw));
    // When no log-softmax is added, logits and logits_raw are the same tensor, and this renames
    // it: a lookup of "dec.logits_raw" by name then finds nothing, while the handle still works.
    ggml_set_name(g.logits, "dec.logits");
    ggml_set_output(g.logits);
    if (argmax) {
        ggml_tensor * last = raw;
        if (n_tokens > 1) {
            // Only the last token predicts the next one, so its row is cut out: for 3 tokens the
            // view starts 2 rows in. The result is a single id instead of one per token.
            last = ggml_cont(ctx, ggml_view_2d(ctx, raw, raw->ne[0], 1, raw->nb[1],
                                               static_cast<size_t>(n_tokens - 1) * raw->nb[1]));
        }
        g.argmax = ggml_argmax(ctx, last);
        ggml_set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        ggml_build_forward_expand(gf, g.logits);
    }
    g.graph = gf;
    return g;
}

// The shape does not depend on the position: token, position, row and mask are all inputs, so one
// graph can serve successive steps as long as the written row stays below n_kv.
StepGraph build_step_graph(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_kv, int t_enc,
                           bool flash, const char * label) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", label, n_kv, t_enc);
        return g;
    }
    if (n_kv > kv.n_ctx || kv.self_k == nullptr || t_enc > kv.n_cross) {
        log(MURMEX_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", label, n_kv, kv.n_ctx);
        return g;
    }
    const Heads h = heads_of(dec.n_heads, dec.d_model);
    g.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // The window can include rows not yet written, so the mask must hide them on every step and
    // leave the row named by kv_idx visible. It is F16 from the start, so no cast is needed.
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "%s step: ggml_new_graph_custom failed", label);
        return g;
    }
    ggml_tensor * x = embed(ctx, dec, g.token_id, g.pos_id, nullptr, nullptr);
    for (size_t l = 0; l < layer_count(dec); ++l) {
        const LayerWeights & layer = (*dec.layers)[l];
        ggml_tensor * z = graph::layer_norm(ctx, x, layer.norm1_w, layer.norm1_b);
        ggml_tensor * q = split_heads(ctx, graph::linear(ctx, z, layer.self_q_w, layer.self_q_b), h);
        ggml_tensor * k = graph::linear(ctx, z, layer.self_k_w, layer.self_k_b);
        ggml_tensor * v = graph::linear(ctx, z, layer.self_v_w, layer.self_v_b);
        // The same place as in build_decoder_graph_kv, but already in bytes; it is used for both
        // caches, which must share an element type.
        const size_t layer_at = bytes(kv.self_k, static_cast<int64_t>(l) * kv.n_ctx * h.d);
        const auto rows = [&](ggml_tensor * cache) {
            return ggml_view_2d(ctx, cache, h.d, kv.n_ctx, bytes(cache, h.d), layer_at);
        };
        // The reads are views of the written rows, so they come after the writes.
        ggml_tensor * k_rows = ggml_set_rows(ctx, rows(kv.self_k), k, g.kv_idx);
        ggml_tensor * v_rows = ggml_set_rows(ctx, rows(kv.self_v), v, g.kv_idx);
        // The offset is 0 because k_rows already begins at this layer. Going through the result of
        // ggml_set_rows, rather than kv.self_k, is what ties the read to the write.
        ggml_tensor * keys = cache_heads(ctx, k_rows, h, n_kv, 0);
        ggml_tensor * values = cache_heads(ctx, v_rows, h, n_kv, 0);
        x = ggml_add(ctx, x,
                     graph::linear(ctx, attend(ctx, q, keys, values, g.mask, h, flash), layer.self_o_w,
                                   layer.self_o_b));
        z = graph::layer_norm(ctx, x, layer.norm2_w, layer.norm2_b);
        x = ggml_add(ctx, x,
                     cross_attention(ctx, z, kv, layer.cross_q_w, layer.cross_q_b, layer.cross_o_w,
                                     layer.cross_o_b, dec.n_heads, dec.d_model, static_cast<int>(l), t_enc,
                                     flash));
        z = graph::layer_norm(ctx, x, layer.norm3_w, layer.norm3_b);
        x = ggml_add(ctx, x, feed_forward(ctx, z, layer, dec));
    }
    g.argmax = ggml_argmax(ctx, head(ctx, dec, x, nullptr));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = n_kv;
    g.graph = gf;
    return g;
}

// Runs one step for `batch` sequences at once, each with its own token, position, cache row and
// masks, so they may stand at different lengths.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Decoder & dec, const Cache & kv, int n_kv,
                                          int t_max, int batch, bool flash, const char * label) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || t_max <= 0 || batch <= 0) {
        return g;
    }
    // The plain path in attend handles a single sequence, with heads as the last axis, and has no
    // counterpart here.
    if (!flash) {
        log(MURMEX_LOG_ERROR, "%s step(batched): requires flash path", label);
        return g;
    }
    // n_kv may be smaller than the cache, but batch and t_max must match it exactly because they
    // enter the offsets.
    if (kv.self_k == nullptr || n_kv > kv.n_ctx || kv.batch != batch || kv.n_cross != t_max) {
        return g;
    }
    const Heads h = heads_of(dec.n_heads, dec.d_model);
    const int64_t b = batch;
    g.token_ids = input(ctx, GGML_TYPE_I32, b, 1, 1, 1, "step.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, b, 1, 1, 1, "step.pos_ids");
    // One row index per sequence: ggml_set_rows pairs the second axis here with the third axis of
    // the rows it writes.
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, b, 1, 1, "step.kv_idx");
    // The mask axes are [rows, queries, heads, sequences]; the heads axis of 1 is broadcast, so
    // all heads of a sequence share one mask.
    g.self_mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, b, "step.self_mask");
    g.cross_mask = input(ctx, GGML_TYPE_F16, t_max, 1, 1, b, "step.cross_mask");
    // Uploaded once per graph, not per step: as an output its memory is never handed to later nodes.
    ggml_set_output(g.cross_mask);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, batched_step_graph_nodes, false);
    if (gf == nullptr) {
        return g;
    }
    // [hd, n, H, B] of a cache whose sequences are `seq` elements apart.
    const auto heads_view = [&](ggml_tensor * base, ggml_tensor * cache, int64_t n, int64_t seq, int64_t at) {
        // Strides come from `cache`, while `base` may be the result of a write into it; both have
        // the same element type. Sequences lie `seq` elements apart on the fourth axis.
        return ggml_view_4d(ctx, base, h.dim, n, h.n, b, bytes(cache, h.d), bytes(cache, h.dim),
                            bytes(cache, seq), bytes(cache, at));
    };
    // [D, B] -> [hd, 1, H, B]: one query per sequence.
    const auto queries = [&](ggml_tensor * q) {
        // The reshape gives [hd, H, B]; the permute sends heads to axis 2 and sequences to axis 3,
        // and the unused fourth axis of size 1 becomes the query axis.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, h.dim, h.n, b), 0, 2, 3, 1));
    };
    const auto attend_batched = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, h.scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        // With one query per sequence the result is [hd, H, 1, B], which folds back to one D-wide
        // column per sequence, the shape x keeps between layers.
        return ggml_reshape_2d(ctx, out, h.d, b);
    };

    ggml_tensor * x = embed(ctx, dec, g.token_ids, g.pos_ids, nullptr, nullptr);
    const int64_t self_seq = int64_t{kv.n_ctx} * h.d;
    const int64_t cross_seq = int64_t{t_max} * h.d;
    for (size_t l = 0; l < layer_count(dec); ++l) {
        const LayerWeights & layer = (*dec.layers)[l];
        ggml_tensor * z = graph::layer_norm(ctx, x, layer.norm1_w, layer.norm1_b);
        ggml_tensor * q = queries(graph::linear(ctx, z, layer.self_q_w, layer.self_q_b));
        ggml_tensor * k = graph::linear(ctx, z, layer.self_k_w, layer.self_k_b);
        ggml_tensor * v = graph::linear(ctx, z, layer.self_v_w, layer.self_v_b);
        // Each layer holds b sequences of n_ctx rows. With b 4, n_ctx 100 and D 8, layer 2 starts
        // at element 6400 and its second sequence at 7200.
        const int64_t self_at = static_cast<int64_t>(l) * b * self_seq;
        const auto rows = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, h.d, kv.n_ctx, b, bytes(cache, h.d), bytes(cache, self_seq),
                                bytes(cache, self_at));
        };
        // The middle axis of 1 makes each sequence's key a single row in its own plane, so a
        // sequence writes within its own part of the cache.
        ggml_tensor * k_rows =
            ggml_set_rows(ctx, rows(kv.self_k), ggml_reshape_3d(ctx, k, h.d, 1, b), g.kv_idx);
        ggml_tensor * v_rows =
            ggml_set_rows(ctx, rows(kv.self_v), ggml_reshape_3d(ctx, v, h.d, 1, b), g.kv_idx);
        ggml_tensor * keys = heads_view(k_rows, kv.self_k, n_kv, self_seq, 0);
        ggml_tensor * values = heads_view(v_rows, kv.self_v, n_kv, self_seq, 0);
        x = ggml_add(
            ctx, x,
            graph::linear(ctx, attend_batched(q, keys, values, g.self_mask), layer.self_o_w, layer.self_o_b));

        z = graph::layer_norm(ctx, x, layer.norm2_w, layer.norm2_b);
        ggml_tensor * cq = queries(graph::linear(ctx, z, layer.cross_q_w, layer.cross_q_b));
        const int64_t cross_at = static_cast<int64_t>(l) * b * cross_seq;
        // Read straight from the cache with no write to depend on: the batched cross graph must
        // have run before the first step. The strides use t_max, which the check above ties to
        // n_cross.
        ggml_tensor * ck = heads_view(kv.cross_k, kv.cross_k, t_max, cross_seq, cross_at);
        ggml_tensor * cv = heads_view(kv.cross_v, kv.cross_v, t_max, cross_seq, cross_at);
        x = ggml_add(
            ctx, x,
            graph::linear(ctx, attend_batched(cq, ck, cv, g.cross_mask), layer.cross_o_w, layer.cross_o_b));
        z = graph::layer_norm(ctx, x, layer.norm3_w, layer.norm3_b);
        x = ggml_add(ctx, x, feed_forward(ctx, z, layer, dec));
    }
    // One id per sequence, in batch order, since the head yields a column of scores for each.
    g.argmax = ggml_argmax(ctx, head(ctx, dec, x, nullptr));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = n_kv;
    g.t_max = t_max;
    g.batch = batch;
    g.graph = gf;
    return g;
}

} // namespace murmex::encdec
