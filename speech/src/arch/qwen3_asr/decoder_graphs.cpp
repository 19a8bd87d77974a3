/*
 * Records the decoder's forward pass as ggml nodes in the caller's context. Each builder first
 * checks its arguments against the cache, then creates named inputs, embeds the tokens, threads
 * them through the layers and scores the result against the token embedding matrix. The
 * one-sequence prefill splices audio in by concatenation, while the batched one blends it through
 * a mask, because audio may sit at different positions in each prompt. The returned handles point
 * into the context and are valid only as long as it is.
 */
#include "arch/qwen3_asr/decoder.h"

#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>

namespace murmex::qwen3_asr {
namespace {

// A ggml graph has a fixed capacity and aborts when more nodes are added, so a deeper model or
// larger blocks may need a higher limit here.
constexpr size_t prefill_graph_nodes = 16384;
constexpr size_t step_graph_nodes = 8192;

using graph::columns;
using graph::input;

// Scores against token_embd itself, so input and output embeddings share one matrix. The result is
// [vocab, columns of x]; callers cut x down to the wanted rows first to keep this product small.
ggml_tensor * output_head(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                          ggml_tensor * x) {
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    return graph::mul_mat_f32(ctx, w.token_embd, x);
}

} // namespace

// The one source of geometry for all four builders, so a prefill and the steps that follow it
// agree on head sizes and rotary base for the cache they share.
causal_lm::BlockParams block_params(const QwenAsrHParams & hp) {
    causal_lm::BlockParams p;
    p.n_heads = hp.dec_n_heads;
    p.n_kv_heads = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_base = hp.dec_rope_theta;
    return p;
}

// Joins prompt text and encoder frames into one sequence, runs it through the layers and yields
// logits for the last position as a flat vocabulary row. Each failure is returned as a struct with
// a null graph.
PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const KvCache & kv, int32_t n_tokens, int32_t n_audio, int32_t prefix_len,
                                 int32_t suffix_len, bool use_flash, bool last_row_only) {
    PrefillGraph g;
    // Audio is mandatory on this path: a prompt with zero encoder frames is rejected rather than
    // built as text only.
    if (ctx == nullptr || n_tokens <= 0 || n_audio <= 0) {
        log(MURMEX_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", n_tokens, n_audio);
        return g;
    }
    // The sum is taken in 64 bits so that large lengths cannot wrap around and match by accident.
    // A prompt of 4 prefix tokens, 100 frames and 6 suffix tokens must come with n_tokens = 110.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + n_audio + suffix_len != n_tokens) {
        log(MURMEX_LOG_ERROR,
            "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
            n_audio, suffix_len, n_tokens);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (n_tokens > kv.capacity) {
        log(MURMEX_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_tokens,
            kv.capacity);
        return g;
    }
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", n_tokens);
    g.enc_out = input(ctx, GGML_TYPE_F32, "dec.enc_out", hp.enc_output_dim, n_audio);
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", n_tokens);
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", n_tokens, n_tokens);
    g.n_tokens = n_tokens;
    g.n_audio = n_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    // Embeds the placeholder positions too; their columns are simply left out of the concatenation
    // below.
    g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    // With prefix 4, audio 100 and suffix 6, the sequence becomes embedding columns 0 to 3, the
    // 100 encoder frames, then columns 104 to 109. Concatenating along dimension 1 requires
    // enc_output_dim to equal the embedding width. An empty prefix or suffix is skipped, so no
    // zero-width view is made.
    ggml_tensor * x = g.enc_out;
    if (prefix_len > 0) {
        x = ggml_concat(ctx, columns(ctx, g.token_emb, 0, prefix_len), x, 1);
    }
    if (suffix_len > 0) {
        x = ggml_concat(ctx, x, columns(ctx, g.token_emb, prefix_len + n_audio, suffix_len), 1);
    }
    g.audio_injected = x;
    const causal_lm::BlockParams p = block_params(hp);
    const int n_layers = hp.dec_n_layers;
    for (int i = 0; i < n_layers; ++i) {
        uint64_t flags = use_flash ? causal_lm::prefill_flash : 0;
        // Only the final layer may drop rows, since each earlier layer has to hand every position
        // on to the next.
        if (last_row_only && i + 1 == n_layers) {
            flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x,
                                     causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p, kv, i,
                                     n_tokens, g.attn_mask, g.positions, flags, 1);
        if (x == nullptr) {
            return PrefillGraph{};
        }
        if (i == 0) {
            g.block0_out = x;
        }
    }
    g.block_last_out = x;
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    g.out_before_head = x;
    // The last layer may already have returned a single row; otherwise the last column is taken
    // here. The norm above runs before this cut, so out_before_head keeps whatever rows the last
    // layer produced.
    if (x->ne[1] > 1) {
        x = columns(ctx, x, x->ne[1] - 1, 1);
    }
    g.logits = ggml_reshape_1d(ctx, graph::mul_mat_f32(ctx, w.token_embd, x), hp.vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    // Expanding the graph from each tensor also covers a prompt with neither prefix nor suffix:
    // logits then does not depend on token_emb, yet the lookup and its input_ids stay in the
    // graph.
    for (ggml_tensor * t :
         {g.token_emb, g.audio_injected, g.block0_out, g.block_last_out, g.out_before_head, g.logits}) {
        dump_mark_output(t);
        ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

// Builds the pass for one new token. Token, position, cache index and mask are all inputs, so one
// built graph can serve successive tokens by refilling them, as long as the cache entries in use
// fit within n_kv.
StepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                           const KvCache & kv, int32_t n_kv, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
        return g;
    }
    // n_kv is the number of cache entries the mask spans; it may be smaller than the capacity,
    // which makes for a cheaper step, but never larger.
    if (n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.capacity);
        return g;
    }
    g.token_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
    g.n_kv = n_kv;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token_id);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]),
                                  p, kv, i, n_kv, g.mask, g.position, g.kv_idx, use_flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    g.logits = ggml_reshape_1d(ctx, output_head(ctx, w, hp, x), hp.vocab_size);
    ggml_set_name(g.logits, "step.logits");
    // The reduction runs inside the graph, so greedy decoding reads back one integer instead of a
    // whole vocabulary row. The output mark keeps the allocator from reusing that memory; logits
    // does not carry the mark.
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Runs n_batch prompts, each padded to max_tokens, and yields logits and the best token for each
// prompt's own last position.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, const KvCache & kv,
                                                int32_t max_tokens, int32_t max_audio, int32_t n_batch,
                                                bool use_flash) {
    BatchedPrefillGraph g;
    if (ctx == nullptr || max_tokens <= 0 || max_audio <= 0 || n_batch <= 0) {
        log(MURMEX_LOG_ERROR,
            "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", max_tokens,
            max_audio, n_batch);
        return g;
    }
    // A cache batch of 0 counts as 1, so a cache made for one sequence is accepted with n_batch =
    // 1. Any other difference is refused because the cache layout depends on the batch.
    if (kv.k == nullptr || std::max(kv.batch, 1) != n_batch) {
        log(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    // The layer call below passes true for flash attention outright, so a caller that asked for
    // the other path is turned away here.
    if (!use_flash) {
        log(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (max_tokens > kv.capacity) {
        log(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", max_tokens,
            kv.capacity);
        return g;
    }
    const int64_t hidden = hp.dec_hidden;
    // Audio is blended on a flat list of columns where position t of sequence b is column b *
    // max_tokens + t. With max_tokens = 5, position 3 of sequence 1 is column 8.
    const int64_t all = int64_t{max_tokens} * n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", max_tokens, n_batch);
    g.audio_dense = input(ctx, GGML_TYPE_F32, "prefill.audio_dense", hidden, all);
    g.keep_mask = input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, all);
    // One position per row of every sequence, as the rotary embedding takes them.
    g.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", max_tokens, n_batch);
    // One square mask is shared by the whole batch, so it cannot describe the length of a single
    // prompt. A causal mask suffices when padding comes after the prompt, because real rows then
    // never look at it.
    g.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", max_tokens, max_tokens);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", max_tokens, n_batch);
    g.last_idx = input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, n_batch);
    g.max_tokens = max_tokens;
    g.max_audio = max_audio;
    g.n_batch = n_batch;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
        return BatchedPrefillGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, all));
    // Where keep_mask is 1 the embedding passes through and audio_dense must be 0; where it is 0
    // the placeholder embedding vanishes and the encoder frame takes its place.
    x = ggml_add(ctx, ggml_mul(ctx, x, g.keep_mask), g.audio_dense);
    x = ggml_reshape_3d(ctx, x, hidden, max_tokens, n_batch);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(
            ctx, gf, x, causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p, kv, i, max_tokens,
            n_batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log(MURMEX_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", i);
            return BatchedPrefillGraph{};
        }
    }
    // The rows are looked up within each sequence, so last_idx holds positions local to the
    // prompt: 6 for a prompt of 7 tokens, whatever its place in the batch. Selecting before the
    // head means n_batch vocabulary products instead of max_tokens * n_batch.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), hidden, n_batch);
    g.logits = output_head(ctx, w, hp, x);
    ggml_set_name(g.logits, "prefill.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Advances n_batch sequences by one token each. It follows the single step, but sequences may
// stand at different positions, so each has its own position, cache index and mask row.
StepGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                   const KvCache & kv, int32_t n_kv, int32_t n_batch, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0 || n_batch <= 0) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
            n_batch);
        return g;
    }
    if (kv.k == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return g;
    }
    if (std::max(kv.batch, 1) != n_batch) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", std::max(kv.batch, 1),
            n_batch);
        return g;
    }
    if (n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.capacity);
        return g;
    }
    if (!use_flash) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return g;
    }
    g.token_id = input(ctx, GGML_TYPE_I32, "step.input_ids", n_batch);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", n_batch);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n_batch);
    // The fourth dimension gives each sequence its own row over the n_kv entries, so a shorter
    // sequence can hide entries that a longer one uses.
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1, 1, n_batch);
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.token_id); // [H, B]
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x,
                                          causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), p,
                                          kv, i, n_kv, n_batch, g.mask, g.position, g.kv_idx, true);
        if (x == nullptr) {
            log(MURMEX_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", i);
            return StepGraph{};
        }
    }
    // Stays [vocab, n_batch] without the reshape of the single step; argmax then reduces each
    // column to one token id, in batch order.
    g.logits = output_head(ctx, w, hp, x);
    ggml_set_name(g.logits, "step.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

} // namespace murmex::qwen3_asr
