/*
 * Builds the ggml graphs for the decoder's prefill and one-token step, each for a single sequence
 * and for a batch. Each builder checks its arguments, creates input tensors for the caller to
 * fill, turns token ids into embeddings, passes them through the decoder layers with the key/value
 * cache and ends in logits over the vocabulary. Nothing is computed here, only laid out. Failure
 * shows as a returned struct whose `graph` is null, so that field has to be tested first. A
 * prefill has to be computed before the steps that follow it, because a step brings only its
 * newest token and takes the earlier context from the cache.
 */
#include "arch/funasr_nano/decoder.h"

#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::funasr_nano {
namespace {

// ggml fixes a graph's node capacity at creation and asserts when it is exceeded, so a deeper
// stack or a block with more operations may need these raised.
constexpr size_t prefill_graph_nodes = 16384;
constexpr size_t step_graph_nodes = 8192;

using graph::columns;
using graph::input;

// Normalises, scales by the learned norm weight, then multiplies by the token table: [hidden, n]
// columns become [vocab, n] scores.
ggml_tensor * output_head(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x) {
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    return graph::mul_mat_f32(ctx, w.token_embd, x);
}

// Shared by all four builders, so prefill and step agree on head layout and rotary settings;
// otherwise a step's queries would not match the keys a prefill cached.
causal_lm::BlockParams block_params(const HParams & hp) {
    causal_lm::BlockParams p;
    p.n_heads = hp.dec_n_heads;
    p.n_kv_heads = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_base = hp.dec_rope_theta;
    return p;
}

ggml_tensor * staged(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return dump_mark_output(t);
}

} // namespace

// Lays out one prompt as prefix text, audio, suffix text. With prefix_len 10, n_audio 5 and
// suffix_len 4, n_tokens has to be 19: columns 0-9 and 15-18 come from the token table and 10-14
// from `audio_in`.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int32_t n_tokens, int32_t n_audio, int32_t prefix_len,
                                 int32_t suffix_len, PrefillOptions options) {
    PrefillGraph g;
    if (ctx == nullptr || n_tokens <= 0 || n_audio < 0) {
        log(MURMEX_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", n_tokens,
            n_audio);
        return g;
    }
    // Summing in int64 keeps large int32 counts from wrapping into a false match. The equality
    // also keeps the suffix view below inside the token embeddings.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + n_audio + suffix_len != n_tokens) {
        log(MURMEX_LOG_ERROR,
            "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
            n_audio, suffix_len, n_tokens);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    if (n_tokens > kv.capacity) {
        log(MURMEX_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_tokens,
            kv.capacity);
        return g;
    }
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", n_tokens);
    // `audio_in` stays null for a text-only prompt, so a caller has to test it before uploading.
    if (n_audio > 0) {
        g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.dec_hidden, n_audio);
    }
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", n_tokens);
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", n_tokens, n_tokens);
    g.n_tokens = n_tokens;
    g.n_audio = n_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    // Ids at the audio placeholders are looked up too, although the splice drops their embeddings,
    // so they still have to be valid table rows.
    g.token_emb = staged(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor * x = g.token_emb;
    if (n_audio > 0) {
        x = g.audio_in;
        // Joins along dimension 1, the token axis. An empty prefix or suffix is skipped rather
        // than joined as a zero-width view.
        if (prefix_len > 0) {
            x = ggml_concat(ctx, columns(ctx, g.token_emb, 0, prefix_len), x, 1);
        }
        if (suffix_len > 0) {
            x = ggml_concat(ctx, x, columns(ctx, g.token_emb, prefix_len + n_audio, suffix_len), 1);
        }
    } else {
        // A view keeps the token embeddings under their own name.
        x = ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    }
    g.audio_injected = staged(x, "dec.inputs_embeds.with_audio");
    const causal_lm::BlockParams p = block_params(hp);
    const int n_layers = hp.dec_n_layers;
    for (int i = 0; i < n_layers; ++i) {
        uint64_t flags = options.flash ? causal_lm::prefill_flash : 0;
        // Only the last layer may narrow its output to the final row; an earlier one has to hand
        // on every row, since the next layer's attention needs them all.
        if (options.last_row_only && i + 1 == n_layers) {
            flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x,
                                     causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p, kv, i,
                                     n_tokens, g.attn_mask, g.positions, flags, 1);
        if (x == nullptr) {
            return PrefillGraph{};
        }
        // In a one-layer stack the first branch wins, so `block_last_out` stays null.
        if (i == 0) {
            g.block0_out = staged(x, "dec.block.0.out");
        } else if (i + 1 == n_layers) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.block_last_out = staged(x, name);
        }
    }
    x = staged(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm),
               "dec.out_before_head");
    g.out_before_head = x;
    // Only the final column feeds the head, so the logits hold vocab_size values whether or not
    // the last layer already narrowed its output. With 19 rows left, column 18 is taken.
    if (x->ne[1] > 1) {
        x = columns(ctx, x, x->ne[1] - 1, 1);
    }
    g.logits = ggml_reshape_1d(ctx, graph::mul_mat_f32(ctx, w.token_embd, x), hp.vocab_size);
    staged(g.logits, "dec.logits_raw.prefill");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Expanding a tensor already in the graph adds nothing. It matters when the audio fills the
    // whole prompt: the token embeddings then do not lead to the logits and would otherwise be
    // left out.
    for (ggml_tensor * t :
         {g.token_emb, g.audio_injected, g.block0_out, g.block_last_out, g.out_before_head}) {
        if (t != nullptr) {
            ggml_build_forward_expand(gf, t);
        }
    }
    g.graph = gf;
    return g;
}

// Attends over a fixed window of n_kv cache positions. The token, its position, its cache index
// and the mask are inputs rather than constants, so one graph can serve successive tokens while
// they fit the window.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int32_t n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log(MURMEX_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
        return g;
    }
    if (n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.capacity);
        return g;
    }
    g.token_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
    g.n_kv = n_kv;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token_id);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]),
                                  p, kv, i, n_kv, g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    g.logits = ggml_reshape_1d(ctx, output_head(ctx, w, hp, x), hp.vocab_size);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // Picking the best token inside the graph lets a greedy caller read back one integer instead
    // of vocab_size floats.
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Runs n_batch prompts in one pass, each occupying n_tokens rows. Flattened inputs go sequence by
// sequence: with n_tokens 4 and n_batch 2, row 2 of sequence 1 is column 1 * 4 + 2 = 6.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int32_t n_tokens, int32_t n_valid,
                                                int32_t n_batch, bool flash) {
    BatchedPrefillGraph g;
    // A cache whose batch is 0 counts as holding one sequence. The batched blocks are always asked
    // for flash attention, so a call without it is refused rather than silently changed.
    if (!flash || ctx == nullptr || n_tokens <= 0 || n_valid <= 0 || n_batch <= 0 || kv.k == nullptr ||
        std::max(kv.batch, 1) != n_batch || kv.capacity < n_tokens) {
        log(MURMEX_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    const int64_t hidden = hp.dec_hidden;
    const int64_t all = int64_t{n_tokens} * n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, nullptr, n_tokens, n_batch);
    g.audio = input(ctx, GGML_TYPE_F32, nullptr, hidden, all);
    g.selector = input(ctx, GGML_TYPE_F32, nullptr, 1, all);
    // The rotary embedding takes one position per row of every sequence.
    g.positions = input(ctx, GGML_TYPE_I32, nullptr, n_tokens, n_batch);
    // One mask serves all sequences, so it cannot express their separate lengths; `last_idx` does
    // that when the output row is picked.
    g.mask = input(ctx, GGML_TYPE_F16, nullptr, n_tokens, n_tokens);
    g.kv_idx = input(ctx, GGML_TYPE_I64, nullptr, n_tokens, n_batch);
    g.last_idx = input(ctx, GGML_TYPE_I32, nullptr, 1, n_batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano prefill(batched): ggml_new_graph_custom failed");
        return BatchedPrefillGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, all));
    // A text column has selector 1 and zero audio, an audio column selector 0 and its embedding.
    // The caller has to keep the two complementary, or both would add up. Unlike a concatenation,
    // this lets each sequence have its audio at a different place.
    x = ggml_add(ctx, ggml_mul(ctx, x, g.selector), g.audio);
    x = ggml_reshape_3d(ctx, x, hidden, n_tokens, n_batch);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(
            ctx, gf, x, causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p, kv, i, n_tokens,
            n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log(MURMEX_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
            return BatchedPrefillGraph{};
        }
    }
    // Indices count within their own sequence, not across the flattened batch: a 3-token prompt
    // padded at its end to 4 rows uses 2. The result has one column per sequence.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), hidden, n_batch);
    g.logits = output_head(ctx, w, hp, x);
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Advances every sequence by one token. Each has its own position, cache index and mask row, so
// sequences of different lengths can step together.
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int32_t n_kv, int32_t n_batch, bool flash) {
    StepGraph g;
    if (!flash || ctx == nullptr || n_kv <= 0 || n_batch <= 0 || kv.k == nullptr ||
        std::max(kv.batch, 1) != n_batch || kv.capacity < n_kv) {
        log(MURMEX_LOG_ERROR, "funasr_nano step(batched): invalid arg");
        return g;
    }
    g.token_id = input(ctx, GGML_TYPE_I32, "step.input_ids", n_batch);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", n_batch);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n_batch);
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1, 1, n_batch);
    g.n_kv = n_kv;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "funasr_nano step(batched): ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token_id);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x,
                                          causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p,
                                          kv, i, n_kv, n_batch, g.mask, g.position, g.kv_idx, true);
        if (x == nullptr) {
            log(MURMEX_LOG_ERROR, "funasr_nano step(batched): invalid arg");
            return StepGraph{};
        }
    }
    // The logits stay [vocab, n_batch], so the argmax yields one token per sequence.
    g.logits = output_head(ctx, w, hp, x);
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

} // namespace murmex::funasr_nano
