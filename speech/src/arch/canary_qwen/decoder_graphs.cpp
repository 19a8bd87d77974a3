// The language-model graphs: prefill with the audio splice, the one-token step, and their batched forms,
// all through the shared causal-LM blocks with the packed gate/up projection.
#include "arch/canary_qwen/graphs.h"

#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>

namespace murmex::canary_qwen {
namespace {

// ggml graphs have a fixed node capacity and abort when it is exceeded, so extra layers or
// operations per block must still fit. The batched builders share these two limits.
constexpr size_t prefill_graph_nodes = 16384;
constexpr size_t step_graph_nodes = 8192;

using graph::columns;
using graph::input;

// All four builders take their block parameters from here, so prefill and step agree on head split
// and rotary settings. They have to, because a step attends to keys and values that a prefill left
// in the cache.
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

// The weight holds one value per hidden unit and ggml_mul broadcasts it over the columns, so the
// same code serves one token, a whole prompt or a batch.
ggml_tensor * final_norm(ggml_context * ctx, const Weights & w, const HParams & hp, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

ggml_tensor * named_block(ggml_tensor * t, int index) {
    ggml_format_name(t, "dec.block.%d.out", index);
    return dump_mark_output(t);
}

} // namespace

// Builds the pass over a whole prompt laid out as prefix text, audio frames, suffix text, and
// yields logits for the token after it. g.graph is assigned only at the very end, so every early
// return hands back a result on which no graph was set.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                                 int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                 uint32_t flags) {
    PrefillGraph g;
    g.t_prompt = t_prompt;
    g.t_audio = t_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
        log(MURMEX_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
        return g;
    }
    // The three parts must cover the prompt exactly, for example 10 + 50 + 5 = 65. Negative
    // lengths are refused separately because they could still add up, and the sum is taken in 64
    // bits so that it cannot overflow.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log(MURMEX_LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
            prefix_len, t_audio, suffix_len, t_prompt);
        return g;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    // Every prompt position needs its own cache cell, so the prompt may fill the cache but not
    // exceed it.
    if (kv.capacity < t_prompt) {
        log(MURMEX_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, kv.capacity);
        return g;
    }
    // Each option owns one byte of flags and any nonzero value in it switches the option on:
    // 0x0101 sets both, 0x0100 only last_only.
    const bool flash = (flags & 0xffu) != 0;
    const bool last_only = (flags & 0xff00u) != 0;
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    // A text-only prompt gets no audio input at all, so the caller must not try to fill one in
    // that case.
    if (t_audio > 0) {
        g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.hidden_size, t_audio);
    }
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    if (t_audio > 0) {
        // The placeholders' own embeddings are dropped: the projected frames take their rows.
        ggml_tensor * spliced = g.audio_in;
        // Dimension 1 is the token axis. With prefix 10, audio 50 and suffix 5, columns 0 to 9
        // come first, then the 50 frames, then columns 60 to 64, which gives 65 again. An empty
        // side is skipped rather than concatenated as a zero-width view.
        if (prefix_len >= 1) {
            spliced = ggml_concat(ctx, columns(ctx, x, 0, prefix_len), spliced, 1);
        }
        if (suffix_len >= 1) {
            spliced =
                ggml_concat(ctx, spliced, columns(ctx, x, int64_t{prefix_len} + t_audio, suffix_len), 1);
        }
        x = spliced;
    }
    ggml_set_name(x, "dec.audio_injected");
    g.audio_injected = dump_mark_output(x);
    const causal_lm::BlockParams p = block_params(hp);
    const int n_layers = hp.dec_n_layers;
    for (int i = 0; i < n_layers; ++i) {
        uint64_t block_flags = flash ? causal_lm::prefill_flash : 0;
        // Only the last block may narrow its work to the final position. The output of an earlier
        // block is the input of the next one, whose attention needs all positions.
        if (last_only && i + 1 == n_layers) {
            block_flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x, causal_lm::layer_weights(w.layers[static_cast<size_t>(i)]),
                                     p, kv, i, t_prompt, g.attn_mask, g.positions, block_flags, 1);
        if (x == nullptr) {
            return PrefillGraph{};
        }
        if (i == 0) {
            g.block0_out = named_block(x, i);
        }
        // Blocks 0, n/2 and n-1 are kept for dumps: 0, 14 and 27 of 28 layers. With two layers the
        // middle and the last are both block 1.
        if (i == n_layers / 2 && i != 0) {
            g.block_mid_out = named_block(x, i);
        }
        if (i == n_layers - 1 && i != 0) {
            g.block_last_out = named_block(x, i);
        }
    }
    // A single layer never passes the i != 0 tests above, so the middle and last handles are
    // pointed at block 0.
    if (n_layers == 1) {
        g.block_mid_out = g.block_last_out = g.block0_out;
    } else if (g.block_mid_out == nullptr) {
        g.block_mid_out = g.block_last_out;
    }
    x = final_norm(ctx, w, hp, x);
    ggml_set_name(x, "dec.out_before_head");
    g.out_before_head = dump_mark_output(x);
    // Without last_only the blocks return a column per prompt token, but only the last one
    // predicts the next token: column 64 of 65. Cutting after out_before_head leaves that dump at
    // full length.
    if (!last_only && x->ne[1] > 1) {
        x = columns(ctx, x, x->ne[1] - 1, 1);
    }
    // The embedding matrix serves as the output head: [hidden, vocab] times one hidden column
    // gives one score per vocabulary entry. The reshape aborts if more than one column is left, so
    // the narrowing above has to come first.
    g.logits = ggml_reshape_1d(ctx, graph::mul_mat_f32(ctx, w.token_embd, x), hp.vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    dump_mark_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Expanding a tensor the logits already depend on adds no second node, so this loop matters
    // only for marked tensors that lie off that path.
    for (ggml_tensor * t : {g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out, g.out_before_head}) {
        if (t != nullptr) {
            ggml_build_forward_expand(gf, t);
        }
    }
    g.graph = gf;
    return g;
}

// Builds the graph for one new token attending over a window of max_n_kv cache cells. Its shape
// depends on the window and not on how far decoding has got: the token, its position, the cell to
// write and the visible cells are all inputs, so one graph can be run for successive steps.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int32_t max_n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1) {
        log(MURMEX_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        log(MURMEX_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return g;
    }
    if (kv.capacity < max_n_kv) {
        log(MURMEX_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.capacity);
        return g;
    }
    g.input_id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
    g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // One row, as there is a single query: an entry for each cell of the window, including cells
    // not filled yet, which the caller has to mask out.
    g.mask = input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    g.max_n_kv = max_n_kv;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::layer_weights(w.layers[static_cast<size_t>(i)]), p,
                                  kv, i, max_n_kv, g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    g.logits = ggml_reshape_1d(ctx, graph::mul_mat_f32(ctx, w.token_embd, final_norm(ctx, w, hp, x)), hp.vocab_size);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // Picking the best token inside the graph lets a greedy caller read back one integer instead
    // of a score for the whole vocabulary. The logits stay an output too, for callers that need
    // the scores.
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Runs several prompts at once, each padded to t_max. Audio may start at a different place in each
// prompt, so instead of concatenating slices the splice is done per position with a mask and a
// sum. Only the flash attention path is accepted.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int32_t t_max, int32_t a_max, int32_t batch,
                                                bool flash) {
    BatchedPrefillGraph g;
    // A cache whose batch is 0 counts as holding one sequence. The batch has to match the cache
    // exactly, not merely fit in it.
    if (!flash || ctx == nullptr || t_max < 1 || a_max < 1 || batch < 1 || kv.k == nullptr ||
        std::max(kv.batch, 1) != batch || kv.capacity < t_max) {
        log(MURMEX_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    const int64_t hidden = hp.hidden_size;
    // Prompts are laid end to end, so token j of prompt b is column b * t_max + j: with t_max 65,
    // token 3 of prompt 1 is column 68. The audio and text_mask inputs use this numbering.
    const int64_t all = int64_t{t_max} * batch;
    g.ids = input(ctx, GGML_TYPE_I32, nullptr, t_max, batch);
    g.audio = input(ctx, GGML_TYPE_F32, nullptr, hidden, all);
    g.text_mask = input(ctx, GGML_TYPE_F32, nullptr, 1, all);
    g.positions = input(ctx, GGML_TYPE_I32, nullptr, t_max, batch);
    // This mask has no batch axis, so it cannot hide the padding of one prompt separately. With
    // padding at the end, causal order already keeps real tokens from seeing it.
    g.causal_mask = input(ctx, GGML_TYPE_F16, nullptr, t_max, t_max);
    g.kv_idx = input(ctx, GGML_TYPE_I64, nullptr, t_max, batch);
    g.last_idx = input(ctx, GGML_TYPE_I32, nullptr, 1, batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_graph_nodes, false);
    if (gf == nullptr) {
        return BatchedPrefillGraph{};
    }
    // Text positions keep their embeddings, audio positions take the projected frames.
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, all));
    // Each column becomes embedding * mask + audio. The caller must therefore put 1 in the mask
    // and zeros in the audio at text positions, and 0 in the mask at audio positions; otherwise
    // the two would mix.
    x = ggml_add(ctx, ggml_mul(ctx, x, g.text_mask), g.audio);
    x = ggml_reshape_3d(ctx, x, hidden, t_max, batch);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x,
                                             causal_lm::layer_weights(w.layers[static_cast<size_t>(i)]), p,
                                             kv, i, t_max, batch, g.causal_mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            return BatchedPrefillGraph{};
        }
    }
    // The index counts within a prompt, not across the flattened batch: lengths 65 and 40 need 64
    // and 39. The rows come back as [hidden, 1, batch], and the reshape drops the middle axis so
    // that each prompt is one column for the head.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), hidden, batch);
    g.logits = graph::mul_mat_f32(ctx, w.token_embd, final_norm(ctx, w, hp, x));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Advances every sequence of the batch by one token, with one column of x per sequence. As in the
// single step, the shape is fixed by the window and what changes between steps arrives through the
// inputs.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int32_t window, int32_t batch, bool flash) {
    BatchedStepGraph g;
    if (!flash || ctx == nullptr || window < 1 || batch < 1 || kv.k == nullptr || std::max(kv.batch, 1) != batch ||
        kv.capacity < window) {
        log(MURMEX_LOG_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    g.ids = input(ctx, GGML_TYPE_I32, nullptr, batch);
    g.positions = input(ctx, GGML_TYPE_I32, nullptr, batch);
    g.kv_idx = input(ctx, GGML_TYPE_I64, nullptr, 1, batch);
    // Unlike the batched prefill's mask, this one has a row for each sequence, because the
    // sequences may have filled different cells of the window.
    g.mask = input(ctx, GGML_TYPE_F16, nullptr, window, 1, 1, batch);
    g.window = window;
    g.batch = batch;
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_graph_nodes, false);
    if (gf == nullptr) {
        return BatchedStepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, g.ids);
    const causal_lm::BlockParams p = block_params(hp);
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x,
                                          causal_lm::layer_weights(w.layers[static_cast<size_t>(i)]), p, kv,
                                          i, window, batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            return BatchedStepGraph{};
        }
    }
    // The logits are [vocab, batch] and argmax works along the vocabulary, so it returns one token
    // id per sequence in batch order.
    g.logits = graph::mul_mat_f32(ctx, w.token_embd, final_norm(ctx, w, hp, x));
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace murmex::canary_qwen
