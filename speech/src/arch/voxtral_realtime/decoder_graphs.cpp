// The time-conditioned decoder: every position adds the previous token's embedding and its audio token;
// the feed-forward input of each layer is scaled by the session's delay-conditioned scales. Prefill, step,
// multi-token verify and the batched forms over the core's causal-LM blocks, with the tied output head.
#include "arch/voxtral_realtime/graphs.h"

#include "blocks/causal_lm_block.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cstdio>

namespace murmex::voxtral_realtime {
namespace {

using graph::mul_mat_f32;

// Node capacities are fixed when a graph is created, and ggml aborts if expansion runs past them.
// The verify graph shares the step limit, so adding operations to a block or layers to the model
// means rechecking both numbers.
constexpr size_t prefill_nodes = 16384;
constexpr size_t step_nodes = 8192;

// Prefill, step, verify and the batched builders all take their settings from here. Keys cached by
// one graph are read by another, so a different rope base or epsilon in one of them would make
// cached keys disagree with later queries.
causal_lm::BlockParams block_params(const HParams & hp) {
    causal_lm::BlockParams p;
    p.n_heads = hp.n_heads;
    p.n_kv_heads = hp.n_kv_heads;
    p.head_dim = hp.head_dim;
    p.n_ctx_orig = hp.max_position_embeddings;
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

// The layer's feed-forward norm is its column of the scales; the plain norm weight without scales.
causal_lm::LayerWeights layer_weights(ggml_context * ctx, const DecoderLayer & l, ggml_tensor * scales,
                                      int layer) {
    causal_lm::LayerWeights w;
    w.attn_norm = l.attn_norm;
    // The column takes the place of l.ffn_norm and is not multiplied with it, so whatever that
    // weight contributes must already be folded into the scales. With F32 scales of 4 rows, nb[1]
    // is 16 bytes and layer 3 starts at byte 48. The view shares the memory of scales, which must
    // outlive the graph.
    w.ffn_norm = scales == nullptr
                     ? l.ffn_norm
                     : ggml_view_1d(ctx, scales, scales->ne[0], static_cast<size_t>(layer) * scales->nb[1]);
    w.q = l.q;
    w.k = l.k;
    w.v = l.v;
    w.o = l.o;
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

// Sizes come in ggml order, fastest axis first, and at most four fit. The tensor has no contents
// yet: the caller fills it after the graph is allocated, and the input flag tells the allocator to
// reserve its place from the start.
ggml_tensor * input(ggml_context * ctx, ggml_type type, std::initializer_list<int64_t> ne, const char * name) {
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

// The sum needs one audio column per id, both of hidden size. The looked-up embeddings come first
// because ggml_add gives the result the shape of its first operand.
ggml_tensor * embed(ggml_context * ctx, const Model & m, ggml_tensor * ids, ggml_tensor * audio) {
    return ggml_add(ctx, ggml_get_rows(ctx, m.tensors.token_embd, ids), audio);
}

// Root-mean-square normalisation over the hidden axis, then a learned gain that ggml_mul
// broadcasts over the positions. There is no bias and no mean subtraction.
ggml_tensor * output_norm(ggml_context * ctx, const Model & m, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, m.hparams.rms_norm_eps), m.tensors.output_norm);
}

// The embedding table [D, vocab] is contracted with y [D, n] over D, which gives [vocab, n]: one
// score per vocabulary entry for each column of y. The input must already have passed output_norm.
ggml_tensor * head(ggml_context * ctx, const Model & m, ggml_tensor * y) {
    return mul_mat_f32(ctx, m.tensors.token_embd, y);
}

// Logits and in-graph argmax of y [D, n].
void finish_with_argmax(ggml_context * ctx, const Model & m, ggml_tensor * x, DecoderGraph & out,
                        const char * logits_name, const char * argmax_name) {
    // Callers pass the raw output of the last block, since the norm is applied here; normalising
    // beforehand would apply the gain twice. out.graph must be set before the call because the
    // last line expands into it.
    ggml_tensor * logits = head(ctx, m, output_norm(ctx, m, x));
    ggml_set_name(logits, logits_name);
    // Without the output flag the allocator may hand this memory to a later node, and the caller
    // would read overwritten scores after the run.
    ggml_set_output(logits);
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, argmax_name);
    ggml_set_output(argmax);
    out.logits = logits;
    out.argmax = argmax;
    // The argmax depends on the logits, so expanding it alone also pulls in the head, the norm and
    // the layers behind them.
    ggml_build_forward_expand(out.graph, argmax);
}

// Checks that the cache exists and has n slots. It does not look at the batch size, which the
// batched builders compare separately.
bool fits(const KvCache & cache, int32_t n) {
    return cache.k != nullptr && cache.v != nullptr && cache.capacity >= n;
}

} // namespace

// Runs t prompt tokens in one pass and leaves the choice of the next token to the caller, because
// no argmax is built here. Rejected arguments return a struct in its default state, and so does a
// failure later on, so no partly built graph reaches the caller.
DecoderGraph build_prefill_graph(ggml_context * ctx, const Model & m, const KvCache & cache,
                                 ggml_tensor * scales, int32_t t, bool flash, bool all_logits) {
    DecoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || t <= 0 || !fits(cache, t)) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", t);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
    out.audio = input(ctx, GGML_TYPE_F32, {hp.hidden_size, t}, "dec.audio_in");
    out.positions = input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
    // The mask is t by t, since the prompt attends to its own positions and not to older cache
    // slots. No kv_idx input is created either, so the caller has no say in which slots the blocks
    // fill.
    out.mask = input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return DecoderGraph{};
    }
    // The lookup and the sum are written out here instead of calling embed, so that the embedding
    // before the audio is added can be captured as a dump point of its own.
    ggml_tensor * emb = ggml_get_rows(ctx, m.tensors.token_embd, out.input_ids);
    ggml_set_name(emb, "dec.token_emb");
    out.token_emb = dump_mark_output(emb);
    ggml_tensor * x = ggml_add(ctx, emb, out.audio);
    ggml_set_name(x, "dec.audio_injected");
    out.audio_injected = dump_mark_output(x);
    const causal_lm::BlockParams bp = block_params(hp);
    const int n_layers = static_cast<int>(m.tensors.dec.size());
    char name[64];
    for (int i = 0; i < n_layers; ++i) {
        x = causal_lm::block_prefill(ctx, gf, x, layer_weights(ctx, m.tensors.dec[static_cast<size_t>(i)], scales, i),
                                     bp, cache, i, t, out.mask, out.positions,
                                     flash ? causal_lm::prefill_flash : 0, 1);
        // A block signals failure with null. The nodes built so far stay in ctx and are released
        // with it.
        if (x == nullptr) {
            return DecoderGraph{};
        }
        // Samples the first, middle and last layer. With 26 layers these are 0, 13 and 25; with 2
        // layers the middle and the last coincide at 1, and the single condition keeps that one
        // from being pushed twice.
        if (i == 0 || i == n_layers / 2 || i == n_layers - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            ggml_set_name(x, name);
            out.block_outs.push_back(dump_mark_output(x));
        }
    }
    ggml_tensor * y = output_norm(ctx, m, x);
    ggml_set_name(y, "dec.out_before_head");
    out.out_before_head = dump_mark_output(y);
    ggml_tensor * logits = nullptr;
    // With all_logits the result is [vocab, t]. Otherwise the last position alone goes through the
    // head, which spares t - 1 columns of a multiplication as wide as the vocabulary.
    if (all_logits) {
        logits = head(ctx, m, y);
        ggml_set_name(logits, "dec.logits_all");
    } else {
        // Column t - 1 starts (t - 1) * nb[1] bytes in, so t = 5 selects column 4. The later
        // reshape to one dimension requires vocab_size to equal the number of rows in the
        // embedding table, or ggml asserts.
        ggml_tensor * last = ggml_cont(ctx, ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], (t - 1) * y->nb[1]));
        logits = ggml_reshape_1d(ctx, head(ctx, m, last), hp.vocab_size);
        ggml_set_name(logits, "dec.logits_raw");
    }
    ggml_set_output(logits);
    out.logits = logits;
    ggml_build_forward_expand(gf, logits);
    if (dump_enabled()) {
        // Expanding a tensor that is already in the graph adds nothing, so this is harmless for
        // those the logits depend on anyway.
        for (ggml_tensor * n : {out.token_emb, out.audio_injected, out.out_before_head}) {
            ggml_build_forward_expand(gf, n);
        }
        for (ggml_tensor * n : out.block_outs) {
            ggml_build_forward_expand(gf, n);
        }
    }
    out.graph = gf;
    return out;
}

// Position and cache slot are input values and not part of the shape, so one graph can be run for
// successive tokens as long as n_kv covers the slots they need. A larger n_kv needs a new graph.
DecoderGraph build_step_graph(ggml_context * ctx, const Model & m, const KvCache & cache, ggml_tensor * scales,
                              int32_t n_kv, bool flash) {
    DecoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || n_kv <= 0 || !fits(cache, n_kv)) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    out.audio = input(ctx, GGML_TYPE_F32, {hp.hidden_size, 1}, "step.audio_in");
    // The position drives the rotation while kv_idx below names the cache slot. They are separate
    // inputs, so a token's slot need not equal its position.
    out.positions = input(ctx, GGML_TYPE_I32, {1}, "step.position");
    out.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    // One row over n_kv slots for the single query. Slots that hold nothing valid yet have to be
    // closed by the caller, because the graph itself does not know how full the cache is.
    out.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
    out.graph = ggml_new_graph_custom(ctx, step_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime step: graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor * x = embed(ctx, m, out.input_ids, out.audio);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < m.tensors.dec.size(); ++i) {
        x = causal_lm::block_step(ctx, out.graph, x, layer_weights(ctx, m.tensors.dec[i], scales, static_cast<int>(i)),
                                  bp, cache, static_cast<int>(i), n_kv, out.mask, out.positions, out.kv_idx, flash);
        if (x == nullptr) {
            return DecoderGraph{};
        }
    }
    // The argmax lets the caller fetch a single id instead of a whole column of vocabulary scores.
    finish_with_argmax(ctx, m, x, out, "step.logits", "step.argmax");
    return out;
}

// Feeds t tokens at once over a cache that already holds earlier ones. Under a causal mask, column
// i of the result is the model's choice after input i, so a guessed token at i + 1 holds if it
// equals argmax i. With t = 4 that gives three comparisons and one further token.
DecoderGraph build_verify_graph(ggml_context * ctx, const Model & m, const KvCache & cache,
                                ggml_tensor * scales, int32_t t, int32_t n_kv, bool flash) {
    DecoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || t <= 0 || n_kv <= 0 || !fits(cache, n_kv)) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t, n_kv);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, {t}, "verify.input_ids");
    out.audio = input(ctx, GGML_TYPE_F32, {hp.hidden_size, t}, "verify.audio");
    out.positions = input(ctx, GGML_TYPE_I32, {t}, "verify.positions");
    // One slot per token, so the t writes are addressed individually and not derived from a single
    // start. The mask below likewise has a row of n_kv entries for each of the t queries.
    out.kv_idx = input(ctx, GGML_TYPE_I64, {t}, "verify.kv_idx");
    out.mask = input(ctx, GGML_TYPE_F16, {n_kv, t}, "verify.mask");
    out.graph = ggml_new_graph_custom(ctx, step_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor * x = embed(ctx, m, out.input_ids, out.audio);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < m.tensors.dec.size(); ++i) {
        x = causal_lm::block_chunk(ctx, out.graph, x, layer_weights(ctx, m.tensors.dec[i], scales, static_cast<int>(i)),
                                   bp, cache, static_cast<int>(i), t, n_kv, out.mask, out.positions, out.kv_idx,
                                   flash);
        if (x == nullptr) {
            return DecoderGraph{};
        }
    }
    finish_with_argmax(ctx, m, x, out, "verify.logits", "verify.argmax");
    return out;
}

// One scales tensor serves the whole batch, so the sequences must share the same delay. Flash
// attention is required, and the batch size must match both the caller's cache_batch and the cache
// itself.
DecoderGraph build_prefill_graph_batched(ggml_context * ctx, const Model & m, const KvCache & cache,
                                         int32_t cache_batch, ggml_tensor * scales, int32_t t, int32_t batch,
                                         bool flash) {
    DecoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || !flash || t <= 0 || batch <= 0 || cache_batch != batch || cache.batch != batch ||
        !fits(cache, t)) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t,
            batch);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, {t, batch}, "dec.batched.input_ids");
    // The tokens lie sequence after sequence: with t = 3 and batch = 2, columns 0 to 2 belong to
    // the first and 3 to 5 to the second. Widening to 64 bits before multiplying keeps the product
    // from overflowing.
    out.audio = input(ctx, GGML_TYPE_F32, {hp.hidden_size, int64_t{t} * batch}, "dec.batched.audio_dense");
    // Every sequence's positions: the blocks rotate the flattened tokens.
    out.positions = input(ctx, GGML_TYPE_I32, {int64_t{t} * batch}, "dec.batched.positions");
    // One mask is shared by all sequences, so it cannot express different prompt lengths. Those
    // enter through kv_idx and last_idx, which have a column per sequence.
    out.mask = input(ctx, GGML_TYPE_F16, {t, t}, "dec.batched.mask");
    out.kv_idx = input(ctx, GGML_TYPE_I64, {t, batch}, "dec.batched.kv_idx");
    out.last_idx = input(ctx, GGML_TYPE_I32, {1, batch}, "dec.batched.last_idx");
    out.graph = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return DecoderGraph{};
    }
    // ggml_get_rows would match a second axis of the ids against a third axis of the table, which
    // the embedding lacks. The ids are therefore flattened for the lookup and the sum is folded
    // back to [D, t, batch].
    ggml_tensor * ids = ggml_reshape_1d(ctx, out.input_ids, int64_t{t} * batch);
    ggml_tensor * x = ggml_reshape_3d(ctx, embed(ctx, m, ids, out.audio), hp.hidden_size, t, batch);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < m.tensors.dec.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, out.graph, x,
                                             layer_weights(ctx, m.tensors.dec[i], scales, static_cast<int>(i)),
                                             bp, cache, static_cast<int>(i), t, batch, out.mask, out.positions,
                                             out.kv_idx, flash);
        if (x == nullptr) {
            return DecoderGraph{};
        }
    }
    // Each index counts within its own sequence: prompts of 7 and 5 tokens with t = 7 use 6 and 4,
    // not 6 and 11. Picking the columns before the norm and head means just one per sequence is
    // scored.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), hp.hidden_size, batch);
    finish_with_argmax(ctx, m, last, out, "dec.batched.logits", "dec.batched.argmax");
    return out;
}

DecoderGraph build_step_graph_batched(ggml_context * ctx, const Model & m, const KvCache & cache,
                                      int32_t cache_batch, ggml_tensor * scales, int32_t n_kv, int32_t batch,
                                      bool flash) {
    DecoderGraph out;
    const HParams & hp = m.hparams;
    if (ctx == nullptr || !flash || n_kv <= 0 || batch <= 0 || cache_batch != batch || cache.batch != batch ||
        !fits(cache, n_kv)) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
            batch);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, {batch}, "step.batched.input_ids");
    out.audio = input(ctx, GGML_TYPE_F32, {hp.hidden_size, batch}, "step.batched.audio_in");
    out.positions = input(ctx, GGML_TYPE_I32, {batch}, "step.batched.position");
    out.kv_idx = input(ctx, GGML_TYPE_I64, {1, batch}, "step.batched.kv_idx");
    // The sequence is on the fourth axis, so each one has its own row of open slots, and the size
    // of 1 on the third lets the row broadcast over the heads. This allows sequences of different
    // lengths to step together.
    out.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, batch}, "step.batched.mask");
    out.graph = ggml_new_graph_custom(ctx, step_nodes, false);
    if (out.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return DecoderGraph{};
    }
    // Each column is one sequence's single token, so the ids are already flat and no reshape is
    // needed as in the batched prefill. Logits and argmax keep this column order.
    ggml_tensor * x = embed(ctx, m, out.input_ids, out.audio);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < m.tensors.dec.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, out.graph, x,
                                          layer_weights(ctx, m.tensors.dec[i], scales, static_cast<int>(i)), bp,
                                          cache, static_cast<int>(i), n_kv, batch, out.mask, out.positions,
                                          out.kv_idx, flash);
        if (x == nullptr) {
            return DecoderGraph{};
        }
    }
    finish_with_argmax(ctx, m, x, out, "step.batched.logits", "step.batched.argmax");
    return out;
}

} // namespace murmex::voxtral_realtime
