/*
 * Builds ggml graphs for the Whisper decoder: two project encoder output into the cross-attention
 * cache, one decodes a whole sequence without a cache, and three decode against cached keys and
 * values. Nothing is computed here; each builder lays out nodes and returns handles to the inputs
 * and outputs. A cross graph must be computed before a cached decoder graph reads its rows, with
 * the same encoder length and batch size, since both sides work out the cache offsets for
 * themselves. The cached graphs update the self-attention cache in place, so the order in which
 * nodes join the graph matters. Rejected arguments return a result without a graph.
 */
#include "arch/whisper/attention.h"
#include "arch/whisper/whisper.h"

#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::whisper {
namespace {

// Node capacities are fixed when a graph is created and ggml aborts when one overflows, so more
// blocks or more operations per block have to fit within these.
constexpr size_t cross_graph_nodes = 4096;
constexpr size_t decoder_graph_nodes = 8192;
constexpr size_t batched_step_graph_nodes = 16384;

// ggml views take strides and offsets in bytes while the layouts here are reckoned in elements.
// For an F16 cache, 384 elements become 768 bytes.
size_t bytes(const ggml_tensor * t, int64_t elements) {
    return static_cast<size_t>(elements) * ggml_element_size(t);
}

// A block's cross keys and values of `encoder_out` ([d, t] or [d, t, batch]); the joined weight gives them
// as views of one product, not contiguous.
struct CrossKv {
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * joined = nullptr; // [2d, ...] when the loader joined the weights
};

// Separate weights give two dense products, the key one without a bias. A joined weight gives one
// product with rows of 2d, keys in the first d columns and values in the next d.
CrossKv cross_kv(ggml_context * ctx, const DecoderLayer & layer, ggml_tensor * encoder_out) {
    if (layer.cross_kv_w == nullptr) {
        return {graph::mul_mat_f32(ctx, layer.cross_k_w, encoder_out),
                graph::linear(ctx, encoder_out, layer.cross_v_w, layer.cross_v_b), nullptr};
    }
    ggml_tensor * kv = graph::linear(ctx, encoder_out, layer.cross_kv_w, layer.cross_kv_b);
    // The width comes from cross_k_w, so that tensor must stay set even when the joined weight
    // does the projection.
    const int64_t d = layer.cross_k_w->ne[1];
    const auto half = [&](int64_t first) {
        // The views keep the product's own row stride. With d = 384 a row of kv holds 768
        // elements: keys start at element 0, values at 384, and stepping by nb[1] skips the other
        // half.
        return ggml_view_3d(ctx, kv, d, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], bytes(kv, first));
    };
    return {half(0), half(d), kv};
}

// Cached cross rows per block (and utterance).
int64_t cross_rows(const KvCache & kv, int t_enc) {
    // A padded cache spaces its blocks by the padded count whatever the audio length; otherwise
    // blocks are packed at exactly t_enc rows, and readers must pass the t_enc the cache was
    // written with.
    return kv.n_cross_padded > 0 ? kv.n_cross_padded : t_enc;
}

// The CPU's cross keys of one block, head by head: [hd, rows, H], each head's rows contiguous, so a decode
// step's score product reads every head as one dense matrix (a view with rows a block's width apart ran
// several times slower).
ggml_tensor * keys_by_head(ggml_context * ctx, ggml_tensor * cache, int64_t hd, int64_t rows, int64_t heads,
                           int64_t padded_rows, int64_t first) {
    // `rows` is how many rows are visible and `padded_rows` how far apart heads lie, so a short
    // encoding reads a prefix of each head. With hd = 64 and 1500 padded rows, head 1 starts 96000
    // elements after `first`.
    return ggml_view_3d(ctx, cache, hd, rows, heads, bytes(cache, hd), bytes(cache, hd * padded_rows),
                        bytes(cache, first));
}

ggml_tensor * new_input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    // ne1 = 0 asks for a 1-D tensor, the shape ggml_get_rows takes for a plain list of ids.
    ggml_tensor * t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    // The input flag makes ggml's graph allocator give the tensor its own place at the start, so
    // the caller can fill it before computing.
    ggml_set_input(t);
    return t;
}

void name_block(ggml_tensor * x, size_t l) {
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    ggml_set_name(x, name);
}

// The tied head's logits of rows x, without the outputs of a padded head copy's extra rows.
ggml_tensor * head_logits(ggml_context * ctx, const Weights & w, ggml_tensor * x) {
    // A separate head matrix is preferred when the loader made one; otherwise the token embedding
    // serves as the output projection. The vocabulary size is read from the embedding in both
    // cases, as the copy may have more rows.
    ggml_tensor * matrix = w.dec_output_head != nullptr ? w.dec_output_head : w.dec_token_embd;
    ggml_tensor * logits = graph::mul_mat_f32(ctx, matrix, x);
    const int64_t vocab = w.dec_token_embd->ne[1];
    if (matrix->ne[1] == vocab) {
        return logits;
    }
    // Cuts each logits row to the vocabulary but keeps the old stride. If the vocabulary were
    // 51865 and the head had 51872 rows, the last 7 outputs of each row would be skipped.
    ggml_tensor * kept = ggml_view_2d(ctx, logits, vocab, logits->ne[1], logits->nb[1], 0);
    // One row is dense as it is; more are read as dense rows of the vocabulary.
    return logits->ne[1] == 1 ? kept : ggml_cont(ctx, kept);
}

// Final norm and the tied head: sets "dec.out_before_head" and "dec.logits_raw".
ggml_tensor * head(ggml_context * ctx, const Weights & w, ggml_tensor * x, DecoderGraph & g) {
    g.out_before_head = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    ggml_set_name(g.out_before_head, "dec.out_before_head");
    g.logits_raw = head_logits(ctx, w, g.out_before_head);
    ggml_set_name(g.logits_raw, "dec.logits_raw");
    return g.logits_raw;
}

} // namespace

// Attention without a cache: queries come from x, keys and values from kv_source, or from x itself
// when kv_source is null. Keys have no bias, so they use a bare matrix product where the others
// use linear. d must be a multiple of n_heads, since hd is an integer division.
ggml_tensor * multi_head_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_source,
                                   ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b,
                                   ggml_tensor * k_w, ggml_tensor * v_w, ggml_tensor * v_b,
                                   ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d, bool flash) {
    ggml_tensor * src = kv_source != nullptr ? kv_source : x;
    const int64_t hd = d / n_heads;
    // ggml_cont packs each head split into dense memory before the attention product reads it.
    ggml_tensor * q = ggml_cont(ctx, parts::split_heads(ctx, graph::linear(ctx, x, q_w, q_b), hd, n_heads));
    ggml_tensor * k = ggml_cont(ctx, parts::split_heads(ctx, graph::mul_mat_f32(ctx, k_w, src), hd, n_heads));
    ggml_tensor * v = ggml_cont(ctx, parts::split_heads(ctx, graph::linear(ctx, src, v_w, v_b), hd, n_heads));
    return graph::linear(ctx, parts::attend(ctx, q, k, v, mask, d, flash), out_w, out_b);
}

// Projects only the queries; keys and values are the rows a cross graph stored for this block. The
// two branches read different memory layouts, so kv.cross_cpu_layout must have the value it had
// when the cache was written.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * h, const KvCache & kv, ggml_tensor * mask,
                              ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b,
                              int n_heads, int d, int layer, int t_enc, bool flash) {
    const int64_t hd = d / n_heads;
    const int64_t c = cross_rows(kv, t_enc);
    ggml_tensor * q = parts::split_heads(ctx, graph::linear(ctx, h, q_w, q_b), hd, n_heads);
    // Blocks lie c rows of d elements apart in both layouts. With d = 384 and c = 1500, block 2
    // starts at element 1152000.
    const int64_t first = static_cast<int64_t>(layer) * d * c;
    if (kv.cross_cpu_layout) {
        // Two matrix products over the t_enc real rows; the flash kernel walks the keys of a single query
        // one by one, which costs a decode step most of its time on the CPU.
        const int64_t n = h->ne[1];
        // Only the t_enc real rows are in the view, so this branch can ignore `mask`: padded rows
        // never enter the softmax.
        ggml_tensor * k = keys_by_head(ctx, kv.cross_k, hd, t_enc, n_heads, c, first);
        // Values are stored transposed, one channel's whole time line per row, with rows c apart.
        // ggml_mul_mat sums over the first dimension, so multiplying by the probabilities sums
        // over time without another transpose.
        ggml_tensor * v_by_time = ggml_view_3d(ctx, kv.cross_v, t_enc, hd, n_heads, bytes(kv.cross_v, c),
                                               bytes(kv.cross_v, c * hd), bytes(kv.cross_v, first));
        // The scores are [t_enc, n, H], so the softmax runs over encoder time for each query and
        // head. The scale is 1/sqrt(hd), 0.125 for hd = 64.
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr,
                                                1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
        ggml_tensor * out = ggml_mul_mat(ctx, v_by_time, probs); // [hd, n, H]
        // The reshape to [d, n] needs the heads of one token side by side, hence [hd, H, n]. For a
        // single token [hd, 1, H] already has that memory order, and the copy is saved.
        if (n > 1) {
            out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
        }
        return graph::linear(ctx, ggml_reshape_2d(ctx, out, d, n), out_w, out_b);
    }
    // This layout reads all c rows, padding included, so the caller has to supply a mask whenever
    // t_enc < c.
    ggml_tensor * k = parts::cache_heads(ctx, kv.cross_k, d, hd, c, first);
    ggml_tensor * v = parts::cache_heads(ctx, kv.cross_v, d, hd, c, first);
    return graph::linear(ctx, parts::attend(ctx, q, k, v, mask, d, flash), out_w, out_b);
}

// Fills the cross cache for one utterance, block by block, from an existing encoder output tensor.
// Only the first t_enc rows of a block are written; padded rows beyond them keep whatever they
// held, and readers must leave them out. t_enc may not exceed the padded row count, or a block
// would run into the next.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, ggml_tensor * encoder_out, int t_enc) {
    CrossKvGraph g;
    if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
            static_cast<void *>(ctx), static_cast<void *>(encoder_out), t_enc);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    const int64_t c = cross_rows(kv, t_enc);
    g.encoder_out = ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, cross_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t span = d * t_enc;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        const auto [k, v, joined] = cross_kv(ctx, layer, g.encoder_out);
        const int64_t first = static_cast<int64_t>(l) * d * c;
        if (kv.cross_cpu_layout) {
            const int64_t hd = d / hp.dec_n_heads;
            // A joined product can be split into heads straight from its columns starting at 0,
            // the key half; separate keys take the usual split.
            ggml_tensor * heads = joined != nullptr ? parts::column_heads(ctx, joined, 0, hd, hp.dec_n_heads)
                                                    : parts::split_heads(ctx, k, hd, hp.dec_n_heads);
            // No later node uses the copy's result, so each copy must be added to the graph
            // explicitly or it would not run.
            ggml_build_forward_expand(
                g.graph,
                ggml_cpy(ctx, heads, keys_by_head(ctx, kv.cross_k, hd, t_enc, hp.dec_n_heads, c, first)));
            // The transposed values go in as [t_enc, d] with rows c apart, which is the layout
            // cross_attention reads as v_by_time.
            ggml_tensor * by_time =
                ggml_view_2d(ctx, kv.cross_v, t_enc, d, bytes(kv.cross_v, c), bytes(kv.cross_v, first));
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_transpose(ctx, v), by_time));
            continue;
        }
        // Rows of d elements are stored back to back, so one flat span of d * t_enc covers the
        // block. When k and v are halves of a joined product, the copy also packs them densely.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, span, bytes(kv.cross_k, first))));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, span, bytes(kv.cross_v, first))));
    }
    return g;
}

// Decodes seq_len tokens in one pass with no cache: self-attention keys and values are recomputed
// from the tokens, and each block projects the encoder output again. The result holds
// log-probabilities for every position, with the raw logits kept beside them.
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int seq_len,
                                 int t_enc, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
            static_cast<void *>(ctx), seq_len, t_enc);
        return g;
    }
    if (seq_len > hp.max_target_positions) {
        log(MURMEX_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
            hp.max_target_positions);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, seq_len, 0, "dec.token_ids");
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, d, t_enc, "dec.encoder_out");
    ggml_tensor * mask = nullptr;
    // A single token has no later position to hide, so the mask input exists only from two tokens
    // on; g.causal_mask must be checked before it is filled. The caller writes F32 and the graph
    // casts it, as ggml's flash attention reads F16 masks.
    if (seq_len >= 2) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, seq_len, seq_len, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.token_emb = ggml_get_rows(ctx, w.dec_token_embd, g.token_ids);
    ggml_set_name(g.token_emb, "dec.token_emb");
    g.pos_emb = w.dec_pos_emb;
    // Positions start at 0, so the first seq_len rows of the table serve directly, without a
    // lookup by index.
    if (seq_len != hp.max_target_positions) {
        g.pos_emb = ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0);
    }
    ggml_set_name(g.pos_emb, "dec.pos_emb");
    ggml_tensor * x = ggml_add(ctx, g.token_emb, g.pos_emb);
    ggml_set_name(x, "dec.embed_sum");
    g.embed_sum = dump_mark_output(x);
    dump_mark_output(g.token_emb);

    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & b = w.dec_layers[l];
        ggml_tensor * h = graph::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        // Pre-norm residual steps: each sublayer reads a normalised copy and adds its output to
        // the unnormalised x. The null source makes this call self-attention; the next one passes
        // the encoder output and needs no mask.
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, h, nullptr, mask, b.self_q_w, b.self_q_b, b.self_k_w,
                                          b.self_v_w, b.self_v_b, b.self_out_w, b.self_out_b, hp.dec_n_heads,
                                          hp.dec_d_model, flash));
        h = graph::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, h, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b,
                                          b.cross_k_w, b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b,
                                          hp.dec_n_heads, hp.dec_d_model, flash));
        h = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, parts::ffn(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, ggml_gelu_erf));
        name_block(x, l);
        g.block_outs.push_back(dump_mark_output(x));
    }
    head(ctx, w, x, g);
    g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
    ggml_set_name(g.logits, "dec.logits");
    ggml_set_output(g.logits);
    g.out = g.logits;
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Decodes n_tokens new tokens behind n_past cached ones, for a prompt or a continuation. n_past
// and the window are built into view offsets and shapes, so a graph fits just that one position;
// build_step_graph takes the position as input instead.
DecoderGraph build_decoder_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, int kv_pad,
                                    int flags) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0 || n_past < 0) {
        log(MURMEX_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void *>(ctx), n_tokens, t_enc);
        return g;
    }
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    const int64_t N = kv.n_ctx;
    // The write goes to rows n_past to n_kv - 1 of each block, so going past n_ctx would overwrite
    // the next block's rows.
    if (n_kv > N || kv.self_k == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv),
            kv.n_ctx);
        return g;
    }
    const bool flash = (flags & 0xff00) != 0;
    const bool first = n_past == 0;
    const int64_t d = hp.dec_d_model;
    const int64_t hd = d / hp.dec_n_heads;
    const int64_t n = n_tokens;
    int64_t n_used = n_kv;
    // Rounds the visible window up to a multiple of kv_pad, so that successive calls share tensor
    // shapes. With kv_pad = 32, n_kv = 5 gives 32 and n_kv = 33 gives 64; with n_ctx = 50, n_kv =
    // 40 gives 64 and is cut to 50. A kv_pad of 0 or 1 keeps the exact count.
    if (kv_pad >= 2) {
        n_used = std::max<int64_t>(kv_pad, (n_kv + kv_pad - 1) / kv_pad * kv_pad);
        n_used = std::min(n_used, N);
    }
    const int64_t c = cross_rows(kv, t_enc);

    g.token_ids = new_input(ctx, GGML_TYPE_I32, n, 0, "dec.token_ids");
    ggml_tensor * positions = new_input(ctx, GGML_TYPE_I32, n, 0, "dec.pos_ids");
    ggml_tensor * mask = nullptr;
    // The mask has two jobs: hiding later tokens of the same batch, and hiding padded rows with
    // stale or unwritten contents. One token with an exact window needs neither.
    if (n > 1 || n_kv < n_used) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, n_used, n, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * cross_mask = nullptr;
    // Needed when the cross cache is padded and read in full; the CPU layout looks at the real
    // rows only.
    if (t_enc < c && !kv.cross_cpu_layout) {
        g.cross_mask = new_input(ctx, GGML_TYPE_F32, c, n, "dec.cross_mask");
        cross_mask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    g.token_emb = ggml_get_rows(ctx, w.dec_token_embd, g.token_ids);
    ggml_set_name(g.token_emb, "dec.token_emb");
    // Positions are looked up because they begin at n_past, not 0. The id tensor has no field in
    // the result, so the caller finds it by its name, "dec.pos_ids".
    g.pos_emb = ggml_get_rows(ctx, w.dec_pos_emb, positions);
    ggml_set_name(g.pos_emb, "dec.pos_emb");
    ggml_tensor * x = ggml_add(ctx, g.token_emb, g.pos_emb);
    ggml_set_name(x, "dec.embed_sum");
    g.embed_sum = x;
    // Intermediate values are marked for dumping on the first pass only; with n_past > 0,
    // block_outs stays empty.
    if (first) {
        dump_mark_output(g.token_emb);
        dump_mark_output(g.pos_emb);
        dump_mark_output(x);
    }
    // Created before the blocks, unlike in build_decoder_graph, because cache writes are added to
    // it while the blocks are being built.
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & b = w.dec_layers[l];
        ggml_tensor * h = graph::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q =
            parts::split_heads(ctx, graph::linear(ctx, h, b.self_q_w, b.self_q_b), hd, hp.dec_n_heads);
        ggml_tensor * k = graph::mul_mat_f32(ctx, b.self_k_w, h);
        ggml_tensor * v = graph::linear(ctx, h, b.self_v_w, b.self_v_b);
        const int64_t layer_start = static_cast<int64_t>(l) * N * d;
        // With d = 384, n_ctx = 448 and n_past = 4, block 1 writes from element 172032 + 1536 =
        // 173568. The byte offset is taken from self_k and used for self_v too, so both caches
        // must share one element type.
        const size_t at = bytes(kv.self_k, layer_start + static_cast<int64_t>(n_past) * d);
        // Both copies must join the graph before the attention below. The views it reads depend on
        // the cache tensor, not on these copies, so the order of nodes alone makes the new rows
        // visible to it.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, d * n, at)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, d * n, at)));
        // Reads from the block's first row, so the window covers the past, the rows just written
        // and any padding.
        ggml_tensor * keys = parts::cache_heads(ctx, kv.self_k, d, hd, n_used, layer_start);
        ggml_tensor * values = parts::cache_heads(ctx, kv.self_v, d, hd, n_used, layer_start);
        ggml_tensor * a = parts::attend(ctx, q, keys, values, mask, d, flash);
        x = ggml_add(ctx, x, graph::linear(ctx, a, b.self_out_w, b.self_out_b));
        h = graph::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     cross_attention(ctx, h, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                     b.cross_out_b, hp.dec_n_heads, hp.dec_d_model, static_cast<int>(l),
                                     t_enc, flash));
        h = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, parts::ffn(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, ggml_gelu_erf));
        name_block(x, l);
        if (first) {
            g.block_outs.push_back(dump_mark_output(x));
        }
    }
    head(ctx, w, x, g);
    // Raw output leaves out the log-softmax and leaves g.logits unset; g.out is the handle that
    // holds in both cases.
    if ((flags & decoder_raw_logits) != 0) {
        g.out = g.logits_raw;
    } else {
        g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
        ggml_set_name(g.logits, "dec.logits");
        g.out = g.logits;
    }
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Decodes one token with a graph that can be computed again for each position: token, position,
// cache row and mask are inputs, and the shapes depend on max_n_kv alone. The price is that
// attention spans the full window at every step.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, int t_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx || kv.self_k == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    const int64_t hd = d / hp.dec_n_heads;
    const int64_t N = kv.n_ctx;
    const int64_t c = cross_rows(kv, t_enc);
    g.max_n_kv = max_n_kv;
    g.token_id = new_input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    // Created as F16, so no cast is needed and the caller writes half floats. It has to hide the
    // window's rows that are not yet filled, and kv_idx must lie below max_n_kv for the token to
    // see its own entry.
    g.mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    ggml_tensor * cross_mask = nullptr;
    if (t_enc < c && !kv.cross_cpu_layout) {
        g.cross_mask = new_input(ctx, GGML_TYPE_F32, c, 1, "step.cross_mask");
        cross_mask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, g.token_id),
                               ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & b = w.dec_layers[l];
        ggml_tensor * h = graph::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q =
            parts::split_heads(ctx, graph::linear(ctx, h, b.self_q_w, b.self_q_b), hd, hp.dec_n_heads);
        ggml_tensor * k = graph::mul_mat_f32(ctx, b.self_k_w, h);
        ggml_tensor * v = graph::linear(ctx, h, b.self_v_w, b.self_v_b);
        const int64_t layer_start = static_cast<int64_t>(l) * N * d;
        // Spans one block's n_ctx rows, so kv_idx counts from the start of the block and the same
        // index serves every block.
        const auto rows = [&](ggml_tensor * cache) {
            return ggml_view_2d(ctx, cache, d, N, bytes(cache, d), bytes(cache, layer_start));
        };
        // ggml_set_rows picks the row at run time, where a view offset would fix it in the graph.
        // As in build_decoder_kv_graph, the writes are added before the views that read them.
        ggml_build_forward_expand(
            g.graph, ggml_set_rows(ctx, rows(kv.self_k), ggml_reshape_2d(ctx, k, d, 1), g.kv_idx));
        ggml_build_forward_expand(
            g.graph, ggml_set_rows(ctx, rows(kv.self_v), ggml_reshape_2d(ctx, v, d, 1), g.kv_idx));
        ggml_tensor * keys = parts::cache_heads(ctx, kv.self_k, d, hd, max_n_kv, layer_start);
        ggml_tensor * values = parts::cache_heads(ctx, kv.self_v, d, hd, max_n_kv, layer_start);
        ggml_tensor * a = parts::attend(ctx, q, keys, values, g.mask, d, flash);
        x = ggml_add(ctx, x, graph::linear(ctx, a, b.self_out_w, b.self_out_b));
        h = graph::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     cross_attention(ctx, h, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                     b.cross_out_b, hp.dec_n_heads, hp.dec_d_model, static_cast<int>(l),
                                     t_enc, flash));
        h = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, parts::ffn(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, ggml_gelu_erf));
    }
    ggml_tensor * normed = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // Raw logits, without the log-softmax build_decoder_graph applies.
    g.logits = head_logits(ctx, w, normed);
    ggml_set_name(g.logits, "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Fills the cross cache for `batch` utterances that share one length t. Unlike the single version
// it creates the encoder input itself, stores densely packed rows of d elements, and takes no
// account of cross padding or the CPU layout.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t, int batch) {
    CrossKvGraph g;
    if (ctx == nullptr || t <= 0 || batch <= 0 || kv.cross_k == nullptr) {
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, batch);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, decoder_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }
    const int64_t block = d * t;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & layer = w.dec_layers[l];
        const auto [k, v, joined] = cross_kv(ctx, layer, g.encoder_out);
        // Order is block, utterance, row. With d = 384, t = 100 and batch = 2, an utterance takes
        // 38400 elements, block 1 starts at 76800 and its second utterance at 115200.
        const int64_t first = static_cast<int64_t>(l) * block * batch;
        const auto view = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, d, t, batch, bytes(cache, d), bytes(cache, block),
                                bytes(cache, first));
        };
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, view(kv.cross_k)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, view(kv.cross_v)));
    }
    return g;
}

// Advances `batch` utterances by one token each, with the batch in the fourth dimension of the
// attention tensors. t and batch must equal those given to build_cross_kv_graph_batched, and the
// self cache needs room for batch * n_ctx rows per block.
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int window, int t, int batch, int flags) {
    StepGraph g;
    if (ctx == nullptr || window <= 0 || t <= 0 || batch <= 0 || kv.self_k == nullptr) {
        return g;
    }
    // Attention below is written for ggml's flash operator alone, so there is no other path to
    // fall back on.
    if ((flags & 1) == 0) {
        log(MURMEX_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int64_t d = hp.dec_d_model;
    const int64_t H = hp.dec_n_heads;
    const int64_t hd = d / H;
    const int64_t N = kv.n_ctx;
    const int64_t B = batch;
    g.max_n_kv = window;
    g.n_batch = batch;
    g.token_id = new_input(ctx, GGML_TYPE_I32, B, 0, "step.token_ids");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, B, 0, "step.pos_ids");
    // One row index per utterance, so utterances at different positions can advance together.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
    // One mask row per utterance; the dimension of size 1 before B is shared by all heads.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, B);
    ggml_set_name(g.mask, "step.self_mask");
    ggml_set_input(g.mask);
    // Present on every batched step: utterances shorter than t have padded encoder rows that must
    // be hidden.
    g.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t, 1, 1, B);
    ggml_set_name(g.cross_mask, "step.cross_mask");
    ggml_set_input(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, batched_step_graph_nodes, false);
    if (g.graph == nullptr) {
        return g;
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const auto queries = [&](ggml_tensor * q) {
        // ggml_permute names the target place of each source axis: [hd, H, B, 1] becomes [hd, 1,
        // H, B], a single query per head and utterance.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, B), 0, 2, 3, 1));
    };
    const auto attend = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        // Asks the backend for F32 precision inside the operator. Its result is [hd, H, 1, B], so
        // the heads of an utterance are already adjacent and reshape to [d, B].
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, out, d, B);
    };
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, g.token_id),
                               ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer & b = w.dec_layers[l];
        ggml_tensor * h = graph::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor * q = graph::linear(ctx, h, b.self_q_w, b.self_q_b);
        ggml_tensor * k = graph::mul_mat_f32(ctx, b.self_k_w, h);
        ggml_tensor * v = graph::linear(ctx, h, b.self_v_w, b.self_v_b);
        // Each utterance owns n_ctx rows within a block. With d = 384, n_ctx = 448 and B = 2,
        // block 1 starts at element 344064 and its second utterance at 516096.
        const int64_t self_first = static_cast<int64_t>(l) * d * N * B;
        const auto rows = [&](ggml_tensor * cache) {
            return ggml_view_3d(ctx, cache, d, N, B, bytes(cache, d), bytes(cache, d * N),
                                bytes(cache, self_first));
        };
        ggml_build_forward_expand(
            g.graph, ggml_set_rows(ctx, rows(kv.self_k), ggml_reshape_3d(ctx, k, d, 1, B), g.kv_idx));
        ggml_build_forward_expand(
            g.graph, ggml_set_rows(ctx, rows(kv.self_v), ggml_reshape_3d(ctx, v, d, 1, B), g.kv_idx));
        // Splits heads by strides alone: rows lie d apart, heads hd apart, utterances `stride`
        // apart, so element i of head j in row r is at r * d + j * hd + i. The same view serves
        // the self cache, with stride d * n_ctx, and the cross cache, with d * t.
        const auto heads = [&](ggml_tensor * cache, int64_t rows_n, int64_t stride, int64_t first) {
            return ggml_view_4d(ctx, cache, hd, rows_n, H, B, bytes(cache, d), bytes(cache, hd),
                                bytes(cache, stride), bytes(cache, first));
        };
        ggml_tensor * a = attend(queries(q), heads(kv.self_k, window, d * N, self_first),
                                 heads(kv.self_v, window, d * N, self_first), g.mask);
        x = ggml_add(ctx, x, graph::linear(ctx, a, b.self_out_w, b.self_out_b));
        h = graph::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        const int64_t cross_first = static_cast<int64_t>(l) * d * t * B;
        a = attend(queries(graph::linear(ctx, h, b.cross_q_w, b.cross_q_b)),
                   heads(kv.cross_k, t, d * t, cross_first), heads(kv.cross_v, t, d * t, cross_first),
                   g.cross_mask);
        x = ggml_add(ctx, x, graph::linear(ctx, a, b.cross_out_w, b.cross_out_b));
        h = graph::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = ggml_add(ctx, x, parts::ffn(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, ggml_gelu_erf));
    }
    ggml_tensor * normed = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // One row of raw logits per utterance, in the order of the token ids.
    g.logits = head_logits(ctx, w, normed);
    ggml_set_name(g.logits, "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace murmex::whisper
