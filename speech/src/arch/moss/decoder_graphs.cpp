// The decoder graphs: token embeddings with the audio injected at the placeholders, the Qwen3 blocks of the
// core, and the head on the tied embedding matrix.
#include "arch/moss/graphs.h"

#include "blocks/causal_lm_block.h"
#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace murmex::moss {
namespace {

// Upper bounds on graph nodes, fixed when a graph is created; ggml aborts if a build goes past
// them. The whole, chunked and batched prefills share the first and both step graphs the second,
// so a change that adds nodes per layer must still fit the deepest model.
constexpr size_t prefill_nodes = 16384;
constexpr size_t step_nodes = 8192;

using graph::input;

// Translates the model's hyperparameters into the form the shared blocks take. All five builders
// go through it, so prefill and step rotate, scale and normalise alike, which they must, because a
// step attends to keys and values that a prefill wrote into the cache.
causal_lm::BlockParams block_params(const MossHParams & hp) {
    causal_lm::BlockParams p;
    p.n_heads = hp.n_heads;
    p.n_kv_heads = hp.n_kv_heads;
    p.head_dim = hp.head_dim;
    p.n_ctx_orig = hp.max_position_embeddings;
    p.rms_eps = hp.rms_norm_eps;
    p.rope_base = hp.rope_theta;
    return p;
}

// embed(token) × keep + audio row, [hidden, n].
ggml_tensor * front(ggml_context * ctx, const MossWeights & w, ggml_tensor * ids, ggml_tensor * keep,
                    ggml_tensor * audio, ggml_tensor ** emb_out = nullptr) {
    // The embedding matrix stores one token per row of hidden floats, so n ids give [hidden, n].
    ggml_tensor * emb = ggml_get_rows(ctx, w.token_embd, ids);
    // The raw embedding is handed out before the injection, so that the whole prefill can expose
    // it as a separate tensor.
    if (emb_out != nullptr) {
        *emb_out = emb;
    }
    // keep is [1, n] and broadcasts over the hidden dimension, so it must be the second operand of
    // ggml_mul. At a placeholder keep is 0 and the audio row replaces the embedding; elsewhere
    // keep is 1 and the audio row is zero, so the embedding passes unchanged.
    return ggml_add(ctx, ggml_mul(ctx, emb, keep), audio);
}

// Normalises x [hidden, n] and multiplies it with the embedding matrix [hidden, V], giving [V, n],
// one score per vocabulary entry and column. ggml_rms_norm has no learned part, so output_norm is
// applied as a separate factor.
ggml_tensor * head(ggml_context * ctx, ggml_tensor * x, const MossWeights & w, const MossHParams & hp) {
    return graph::mul_mat_f32(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm));
}

// Reduces [hidden, n] to its final column, the one whose logits predict the next token. An x that
// already has a single column, as when the last block was asked for the last position alone,
// passes through untouched.
ggml_tensor * last_column(ggml_context * ctx, ggml_tensor * x) {
    if (x->ne[1] <= 1) {
        return x;
    }
    return graph::columns(ctx, x, x->ne[1] - 1, 1);
}

} // namespace

// Prepares on the host the two inputs that front() combines. The k-th entry of positions receives
// the k-th row of audio, so both must be in the same order. If a position occurs twice, the later
// row overwrites the earlier one.
void build_audio_injection(int hidden, int prompt_len, const std::vector<float> & audio,
                           const std::vector<int32_t> & positions, std::vector<float> & audio_rows,
                           std::vector<float> & keep) {
    // Negative sizes count as zero, because a direct cast to size_t would turn them into huge
    // allocations.
    const size_t h = static_cast<size_t>(std::max(hidden, 0));
    const size_t n = static_cast<size_t>(std::max(prompt_len, 0));
    // The defaults describe a prompt of text alone: no audio anywhere and every embedding kept.
    // Both vectors are fully rewritten, so they can be reused between calls.
    audio_rows.assign(n * h, 0.0f);
    keep.assign(n, 1.0f);
    for (size_t k = 0; k < positions.size(); ++k) {
        const auto p = static_cast<size_t>(positions[k]);
        // An entry that lies outside the prompt, or that has no complete row left in audio, is
        // skipped. Its keep value stays 1, so a position inside the prompt then keeps its token
        // embedding.
        if (positions[k] < 0 || p >= n || (k + 1) * h > audio.size()) {
            continue;
        }
        // With hidden = 4 and positions {2, 5}, k = 1 copies audio[4..7] to audio_rows[20..23] and
        // clears keep[5].
        std::memcpy(audio_rows.data() + p * h, audio.data() + k * h, h * sizeof(float));
        keep[p] = 0.0f;
    }
}

// Builds the graph that runs a whole prompt in one pass and yields logits for its last position.
// Failed builds return a record whose graph is null; that field, not the inputs, tells success,
// and it is assigned near the end. With last_only the intermediate tensors are not kept as graph
// outputs.
PrefillGraph build_prefill_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                 const KvCache & kv, int t_prompt, bool use_flash, bool last_only) {
    PrefillGraph out;
    if (ctx == nullptr || t_prompt <= 0) {
        log(MURMEX_LOG_ERROR, "moss decoder: invalid T_prompt=%d", t_prompt);
        return out;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return out;
    }
    // The prompt needs one cache cell per token, so a prompt of exactly kv.capacity tokens still
    // fits here but leaves no cell for a following step.
    if (t_prompt > kv.capacity) {
        log(MURMEX_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", t_prompt, kv.capacity);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    out.audio_dense = input(ctx, GGML_TYPE_F32, "dec.audio_dense", hp.hidden_size, t_prompt);
    out.keep_mask = input(ctx, GGML_TYPE_F32, "dec.keep_mask", 1, t_prompt);
    out.positions = input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    // Square mask: ne[0] runs over the keys and ne[1] over the queries, both covering the prompt
    // alone.
    out.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor * emb = nullptr;
    ggml_tensor * x = front(ctx, w, out.input_ids, out.keep_mask, out.audio_dense, &emb);
    ggml_set_name(emb, "dec.token_emb");
    out.token_emb = dump_mark_output(emb);
    ggml_set_name(x, "dec.audio_injected");
    out.audio_injected = dump_mark_output(x);
    const causal_lm::BlockParams bp = block_params(hp);
    const int n_layers = static_cast<int>(w.dec_layers.size());
    char name[64];
    for (int i = 0; i < n_layers; ++i) {
        uint64_t flags = use_flash ? causal_lm::prefill_flash : 0;
        // Only the final block may drop the other positions: each earlier block must pass all of
        // them on, because the next layer computes its keys and values from them.
        if (i == n_layers - 1 && last_only) {
            flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x,
                                     causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), bp, kv,
                                     i, t_prompt, out.attn_mask, out.positions, flags, 1);
        // A fresh record is returned instead of out, which by now holds input tensors of an
        // unfinished graph.
        if (x == nullptr) {
            return PrefillGraph{};
        }
        // In a model with one layer, i == 0 wins below, so block_first is set and block_last stays
        // null; the loop near the end skips null entries.
        if (i == 0 || i == n_layers - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            ggml_set_name(x, name);
            dump_mark_output(x);
            (i == 0 ? out.block_first : out.block_last) = x;
        }
    }
    // The norm is written out here instead of calling head(), because the normalised state of the
    // columns is itself exposed. RMS norm works on each column separately, so taking the last
    // column afterwards gives the same logits as head() on that column.
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
    ggml_set_name(h, "dec.out_before_head");
    out.out_before_head = dump_mark_output(h);
    ggml_tensor * logits =
        ggml_reshape_1d(ctx, graph::mul_mat_f32(ctx, w.token_embd, last_column(ctx, h)), hp.vocab_size);
    ggml_set_name(logits, "dec.logits_raw");
    dump_mark_output(logits);
    // The output flag must be set before the graph is allocated; it keeps the allocator from
    // reusing the buffer for later nodes, so the values can still be read after the compute.
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor * t :
         {out.token_emb, out.audio_injected, out.block_first, out.block_last, out.out_before_head}) {
        // In the full mode the intermediates are pinned as outputs too, at the price of memory
        // that the allocator could otherwise recycle. With last_only they remain ordinary nodes.
        if (t != nullptr && !last_only) {
            ggml_set_output(t);
            ggml_build_forward_expand(gf, t);
        }
    }
    out.logits = logits;
    out.graph = gf;
    out.t_prompt = t_prompt;
    return out;
}

// Builds one piece of a prompt that is processed in several passes. Keys and values from earlier
// passes are read from the cache, so chunks must be computed in prompt order. Logits exist only
// when is_last is set; otherwise out.logits stays null.
ChunkGraph build_chunk_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, const KvCache & kv,
                             int t_chunk, int n_kv, bool use_flash, bool is_last) {
    ChunkGraph out;
    // n_kv is the number of cache cells the attention spans and must at least hold the chunk
    // itself. If cells follow positions, a chunk at positions 512..767 needs n_kv of 768 or more
    // to see its own tokens.
    if (ctx == nullptr || t_chunk <= 0 || n_kv < t_chunk) {
        log(MURMEX_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, n_kv);
        return out;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return out;
    }
    if (n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.capacity);
        return out;
    }
    out.input_ids = input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", t_chunk);
    out.audio_dense = input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", hp.hidden_size, t_chunk);
    out.keep_mask = input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", 1, t_chunk);
    out.positions = input(ctx, GGML_TYPE_I32, "dec.chunk.positions", t_chunk);
    // Names the cache cell for each token of the chunk. It is an input, so the cells are data and
    // not fixed in the graph's structure.
    out.kv_idx = input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", t_chunk);
    // Rectangular, unlike the whole prefill's mask: each of the t_chunk queries has n_kv entries,
    // covering cells from earlier chunks as well as its own.
    out.attn_mask = input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, t_chunk);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return ChunkGraph{};
    }
    ggml_tensor * x = front(ctx, w, out.input_ids, out.keep_mask, out.audio_dense);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_chunk(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                   static_cast<int>(i), t_chunk, n_kv, out.attn_mask, out.positions,
                                   out.kv_idx, use_flash);
        if (x == nullptr) {
            return ChunkGraph{};
        }
    }
    if (is_last) {
        // The last column is taken before the head, so the vocabulary product is computed for one
        // position and its result has exactly vocab_size elements, as the reshape demands.
        ggml_tensor * logits = ggml_reshape_1d(ctx, head(ctx, last_column(ctx, x), w, hp), hp.vocab_size);
        ggml_set_name(logits, "dec.logits_raw");
        dump_mark_output(logits);
        ggml_set_output(logits);
        out.logits = logits;
        ggml_build_forward_expand(gf, logits);
    } else {
        // Without logits the last hidden state becomes the root of the graph, so that the layers
        // are still computed.
        ggml_build_forward_expand(gf, x);
    }
    out.graph = gf;
    out.t_chunk = t_chunk;
    out.n_kv = n_kv;
    return out;
}

// Builds the graph for one token against n_kv cache cells. Token, position, cell and mask are all
// inputs, so the same structure fits successive tokens as long as their cells lie below n_kv.
StepGraph build_step_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, const KvCache & kv,
                           int n_kv, bool use_flash) {
    StepGraph out;
    if (ctx == nullptr || n_kv <= 0 || kv.k == nullptr || kv.capacity < n_kv) {
        log(MURMEX_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return out;
    }
    out.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    out.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    out.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    // The embedding is looked up directly, without front(): a token in a step has no audio row to
    // add.
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.input_id);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                  static_cast<int>(i), n_kv, out.mask, out.position, out.kv_idx, use_flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    ggml_tensor * logits = ggml_reshape_1d(ctx, head(ctx, x, w, hp), hp.vocab_size);
    ggml_set_name(logits, "step.logits");
    dump_mark_output(logits);
    ggml_set_output(logits);
    // The index of the best score is computed in the graph, so a greedy caller can read one
    // integer instead of vocab_size floats.
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    out.n_kv = n_kv;
    return out;
}

// Runs the prompts of several sequences at once, each in a row of t slots. It needs flash
// attention and a cache made for exactly this batch size, and returns one column of logits and one
// argmax per sequence.
BatchedPrefillGraph build_batched_prefill_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                                const KvCache & kv, int t, int batch, bool use_flash) {
    BatchedPrefillGraph out;
    if (!use_flash || ctx == nullptr || t <= 0 || batch <= 0) {
        log(MURMEX_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return out;
    }
    if (kv.k == nullptr || kv.batch != batch || kv.capacity < t) {
        log(MURMEX_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return out;
    }
    // The widening comes before the multiplication, so the product cannot overflow int. For t =
    // 100 and batch = 4 there are 400 rows, and token 5 of sequence 2 is row 2 × 100 + 5 = 205.
    const int64_t rows = int64_t{t} * batch;
    out.input_ids = input(ctx, GGML_TYPE_I32, "prefill.input_ids", t, batch);
    out.audio_dense = input(ctx, GGML_TYPE_F32, "prefill.audio_dense", hp.hidden_size, rows);
    out.keep_mask = input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, rows);
    // The core's batched block rotates every row by its own entry: 0 .. T - 1 again for each sequence.
    out.positions = input(ctx, GGML_TYPE_I32, "prefill.positions", rows);
    // One mask serves all sequences, so it cannot express their individual lengths; last_idx
    // carries the position at which each sequence is read.
    out.mask = input(ctx, GGML_TYPE_F16, "prefill.mask", t, t);
    out.kv_idx = input(ctx, GGML_TYPE_I64, "prefill.kv_idx", t, batch);
    out.last_idx = input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss prefill(batched): ggml_new_graph_custom failed");
        return BatchedPrefillGraph{};
    }
    // The ids are flattened so that they line up with the audio rows and keep values, which use
    // the same sequence-after-sequence order. The reshape that follows restores the batch
    // dimension for the blocks.
    ggml_tensor * x = front(ctx, w, ggml_reshape_1d(ctx, out.input_ids, rows), out.keep_mask, out.audio_dense);
    x = ggml_reshape_3d(ctx, x, hp.hidden_size, t, batch);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                             static_cast<int>(i), t, batch, out.mask, out.positions,
                                             out.kv_idx, true);
        if (x == nullptr) {
            return BatchedPrefillGraph{};
        }
    }
    // ggml_get_rows matches the second dimension of the indices with the third of x, so each index
    // counts within its own sequence, from 0 to t - 1, not over the flattened rows. The result
    // [hidden, 1, batch] is then squeezed for the head.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), hp.hidden_size, batch);
    ggml_tensor * logits = head(ctx, last, w, hp); // [V, B]
    ggml_set_name(logits, "prefill.logits");
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "prefill.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    out.t = t;
    out.batch = batch;
    return out;
}

// The batched counterpart of the one-token step: one new token for each sequence, with the same
// flash and batch size conditions as the batched prefill. It fills the same record type, where
// batch tells the two forms apart.
StepGraph build_batched_step_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp,
                                   const KvCache & kv, int n_kv, int batch, bool use_flash) {
    StepGraph out;
    if (!use_flash || ctx == nullptr || n_kv <= 0 || batch <= 0 || kv.k == nullptr || kv.batch != batch ||
        kv.capacity < n_kv) {
        log(MURMEX_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return out;
    }
    out.input_id = input(ctx, GGML_TYPE_I32, "step.input_ids", batch);
    out.position = input(ctx, GGML_TYPE_I32, "step.position", batch);
    out.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, batch);
    // The batch is the fourth dimension, so every sequence has a mask row of its own and sequences
    // of different length can advance together.
    out.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1, 1, batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "moss step(batched): ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.input_id);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                          static_cast<int>(i), n_kv, batch, out.mask, out.position,
                                          out.kv_idx, true);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    // x has one column per sequence, so the logits stay [V, batch] without a reshape to one
    // dimension, and ggml_argmax returns batch indices.
    ggml_tensor * logits = head(ctx, x, w, hp);
    ggml_set_name(logits, "step.logits");
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    out.n_kv = n_kv;
    out.batch = batch;
    return out;
}

} // namespace murmex::moss
