// The decoder graphs: the prompt with the projected audio in place of its placeholders, whole or by
// chunks, the one-token step, and the batched prefill and step, all over the core's causal-LM blocks.
#include "arch/voxtral/graphs.h"

#include "blocks/causal_lm_block.h"
#include "blocks/graph_ops.h"
#include "blocks/graph_tensors.h"
#include "core/dump.h"
#include "core/log.h"

#include <cstdio>

namespace murmex::voxtral {
namespace {

using graph::columns;
using graph::mul_mat_f32;

// Node ceilings handed to ggml when a graph is created. ggml aborts when a graph outgrows its
// ceiling, so more layers or more nodes per block may call for larger values.
constexpr size_t prefill_nodes = 16384;
constexpr size_t step_nodes = 8192;

// All five builders take their parameters from here, so a step graph reads the cache with the same
// head layout and rotary base that the prefill wrote it with.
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

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1 = 1, int64_t n2 = 1,
                    int64_t n3 = 1, const char * name = nullptr) {
    const int64_t ne[4] = {n0, n1, n2, n3};
    // The rank is set by the highest extent above 1, and ggml treats the missing ones as 1.
    // Extents (256, 1, 1, 4) give a 4-D tensor, (256, 1, 1, 1) a 1-D one, and both still report
    // ne[1] = 1.
    const int dims = n3 > 1 ? 4 : n2 > 1 ? 3 : n1 > 1 ? 2 : 1;
    ggml_tensor * t = ggml_new_tensor(ctx, type, dims, ne);
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    // Marking the tensor as an input makes the graph allocator give it storage up front, so the
    // caller can fill it before the graph is computed.
    ggml_set_input(t);
    return t;
}

// A null operand stands for an empty segment, which spares the graph zero-width tensors. Dimension
// 1 is the token axis, so b's tokens follow a's.
ggml_tensor * join(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    if (a == nullptr) {
        return b;
    }
    return b == nullptr ? a : ggml_concat(ctx, a, b, 1);
}

// Text rows [0, prefix) and [prefix + audio, T) of the embeddings around the audio rows.
ggml_tensor * inject_audio(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * audio, int prefix,
                           int n_audio, int suffix) {
    // emb may be null when prefix and suffix are both 0, because it is then never read. With
    // prefix 3, 375 audio rows and suffix 5, the result is embedding columns 0 to 2, the audio,
    // then columns 378 to 382.
    ggml_tensor * x = prefix > 0 ? columns(ctx, emb, 0, prefix) : nullptr;
    x = join(ctx, x, n_audio > 0 ? audio : nullptr);
    // The suffix starts past the audio span because emb also holds a column for each placeholder
    // token; those columns are skipped.
    return join(ctx, x, suffix > 0 ? columns(ctx, emb, prefix + n_audio, suffix) : nullptr);
}

// Applies the final RMS norm and its learned scale, but not the projection to the vocabulary,
// which each builder adds itself after choosing the columns it needs.
ggml_tensor * head(ggml_context * ctx, ggml_tensor * x, const Weights & w, const HParams & hp) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

} // namespace

// Builds the graph that runs the whole prompt in one pass, filling the cache from every layer and
// giving logits for the last token. Rejected arguments and failed blocks both return a default
// PrefillGraph, so callers must check the result before using it.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int t_prompt, int t_enc, int prefix, int suffix,
                                 uint32_t flags) {
    PrefillGraph out;
    if (ctx == nullptr || t_prompt <= 0 || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
        return out;
    }
    // The three segments must tile the prompt exactly, for example 3 + 375 + 5 = 383. The sum is
    // taken in 64 bits so that large values cannot wrap into a false match.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + t_enc + suffix != t_prompt) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix,
            t_enc, suffix, t_prompt);
        return out;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return out;
    }
    if (t_prompt > kv.capacity) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt,
            kv.capacity);
        return out;
    }
    const bool flash = (flags & prefill_use_flash) != 0;
    const bool lean = (flags & prefill_no_intermediates) != 0;
    out.input_ids = input(ctx, GGML_TYPE_I32, t_prompt, 1, 1, 1, "dec.input_ids");
    out.enc_out = input(ctx, GGML_TYPE_F32, hp.hidden_size, t_enc, 1, 1, "dec.enc_out");
    out.positions = input(ctx, GGML_TYPE_I32, t_prompt, 1, 1, 1, "dec.positions");
    // One mask row per query token and one column per key token; the prompt attends only to
    // itself, so both sides are t_prompt.
    out.attn_mask = input(ctx, GGML_TYPE_F16, t_prompt, t_prompt, 1, 1, "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    // Every prompt id is looked up, placeholders included, so those ids must also be valid rows of
    // the embedding matrix even though their embeddings are discarded.
    ggml_tensor * emb = ggml_get_rows(ctx, w.token_embd, out.input_ids);
    ggml_set_name(emb, "dec.token_emb");
    out.token_emb = dump_mark_output(emb);
    ggml_tensor * x = inject_audio(ctx, emb, out.enc_out, prefix, t_enc, suffix);
    ggml_set_name(x, "dec.audio_injected");
    out.audio_injected = dump_mark_output(x);
    const causal_lm::BlockParams bp = block_params(hp);
    const int n_layers = static_cast<int>(w.dec_layers.size());
    // With 30 layers the middle is layer 15. Short stacks make the marks coincide: one layer gives
    // mid = 0, and two give mid = 1, which is also the last layer.
    const int mid = n_layers / 2;
    char name[64];
    for (int i = 0; i < n_layers; ++i) {
        uint64_t block_flags = flash ? causal_lm::prefill_flash : 0;
        // Only the final layer may drop the other positions, since each earlier layer's output
        // supplies the keys and values for the whole prompt in the next one.
        if (i == n_layers - 1 && lean) {
            block_flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x,
                                     causal_lm::layer_weights(w.dec_layers[static_cast<size_t>(i)]), bp, kv,
                                     i, t_prompt, out.attn_mask, out.positions, block_flags, 1);
        if (x == nullptr) {
            // A fresh struct is returned instead of out, so the caller never receives inputs that
            // belong to an abandoned graph.
            return PrefillGraph{};
        }
        if (i == 0 || i == mid || i == n_layers - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            ggml_set_name(x, name);
            dump_mark_output(x);
        }
        if (i == 0) {
            out.block_first = x;
        }
        // When the middle layer is also the last, as with one or two layers, its output is stored
        // as block_mid and block_last stays unset.
        if (i == mid) {
            out.block_mid = x;
        } else if (i == n_layers - 1) {
            out.block_last = x;
        }
    }
    ggml_tensor * h = head(ctx, x, w, hp);
    ggml_set_name(h, "dec.out_before_head");
    out.out_before_head = dump_mark_output(h);
    // Without the last-only flag h has one column per prompt token, and a prompt of 383 keeps
    // column 382. A result already cut down to one column passes through unchanged.
    if (h->ne[1] > 1) {
        h = columns(ctx, h, h->ne[1] - 1, 1);
    }
    ggml_tensor * logits = ggml_reshape_1d(ctx, mul_mat_f32(ctx, w.output, h), hp.vocab_size);
    ggml_set_name(logits, "dec.logits_raw");
    ggml_set_output(logits);
    out.logits = out.logits_raw = logits;
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor * t : {out.token_emb, out.audio_injected, out.block_first, out.block_mid, out.block_last,
                            out.out_before_head}) {
        // Kept intermediates must survive the computation to be read.
        if (t != nullptr && !lean) {
            ggml_set_output(t);
            // Most of these tensors already feed the logits, and expanding them again adds
            // nothing. The exception is token_emb when prefix and suffix are both 0: nothing else
            // uses it then, so this call is what puts it in the graph.
            ggml_build_forward_expand(gf, t);
        }
    }
    out.graph = gf;
    out.t_prompt = t_prompt;
    out.t_enc = t_enc;
    out.prefix = prefix;
    out.suffix = suffix;
    return out;
}

// Builds the graph for one slice of a prompt. The slice is t_chunk tokens wide but attends over
// max_n_kv cache cells, so it can see the chunks stored before it; chunks therefore have to run in
// prompt order. Positions and cache cells arrive as inputs, leaving the caller to say where the
// slice lies.
ChunkGraph build_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                             int t_chunk, int max_n_kv, int n_prefix, int n_audio, int n_suffix,
                             bool use_flash, bool is_last_chunk) {
    ChunkGraph out;
    if (ctx == nullptr || t_chunk <= 0 || max_n_kv < t_chunk) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
        return out;
    }
    // Any segment may be empty here, unlike in the whole-prompt graph, because a chunk boundary
    // can fall inside the audio or the text.
    if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 || int64_t{n_prefix} + n_audio + n_suffix != t_chunk) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix, n_audio,
            n_suffix, t_chunk);
        return out;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return out;
    }
    if (max_n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
            kv.capacity);
        return out;
    }
    // Inputs exist only for the segments present: an all-audio chunk has no input_ids and an
    // all-text chunk has no enc_out. The caller must test for null before uploading data. When
    // present, input_ids covers the full chunk, placeholders included.
    if (n_prefix + n_suffix >= 1) {
        out.input_ids = input(ctx, GGML_TYPE_I32, t_chunk, 1, 1, 1, "dec.chunk.input_ids");
    }
    if (n_audio >= 1) {
        out.enc_out = input(ctx, GGML_TYPE_F32, hp.hidden_size, n_audio, 1, 1, "dec.chunk.enc_out");
    }
    out.positions = input(ctx, GGML_TYPE_I32, t_chunk, 1, 1, 1, "dec.chunk.positions");
    out.kv_idx = input(ctx, GGML_TYPE_I64, t_chunk, 1, 1, 1, "dec.chunk.kv_idx");
    // Rows are the chunk's tokens and columns are cache cells, so a chunk of 512 over 2048 cells
    // takes a 2048 by 512 mask. It has to hide the cells not yet written as well as the later
    // tokens.
    out.attn_mask = input(ctx, GGML_TYPE_F16, max_n_kv, t_chunk, 1, 1, "dec.chunk.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return ChunkGraph{};
    }
    ggml_tensor * emb = out.input_ids != nullptr ? ggml_get_rows(ctx, w.token_embd, out.input_ids) : nullptr;
    ggml_tensor * x = inject_audio(ctx, emb, out.enc_out, n_prefix, n_audio, n_suffix);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_chunk(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                   static_cast<int>(i), t_chunk, max_n_kv, out.attn_mask, out.positions,
                                   out.kv_idx, use_flash);
        if (x == nullptr) {
            return ChunkGraph{};
        }
    }
    // Only the chunk that ends the prompt predicts a token, so the others skip the norm and the
    // vocabulary projection and leave logits unset. They still expand x, which keeps the layers in
    // the graph so that the cache gets filled.
    if (is_last_chunk) {
        ggml_tensor * h = columns(ctx, head(ctx, x, w, hp), t_chunk - 1, 1);
        ggml_tensor * logits = ggml_reshape_1d(ctx, mul_mat_f32(ctx, w.output, h), hp.vocab_size);
        ggml_set_name(logits, "dec.logits_raw");
        dump_mark_output(logits);
        ggml_set_output(logits);
        out.logits = logits;
        ggml_build_forward_expand(gf, logits);
    } else {
        ggml_build_forward_expand(gf, x);
    }
    out.graph = gf;
    out.t_chunk = t_chunk;
    out.max_n_kv = max_n_kv;
    return out;
}

// Builds the graph that decodes one token against the cache. No shape depends on how many tokens
// have been decoded; the token, its position, its cache cell and the mask are all inputs. The same
// graph can thus serve successive steps until the needed cells exceed max_n_kv.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, bool use_flash) {
    StepGraph out;
    if (ctx == nullptr || max_n_kv <= 0) {
        log(MURMEX_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
        return out;
    }
    if (kv.k == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral step: kv_cache not initialized");
        return out;
    }
    if (max_n_kv > kv.capacity) {
        log(MURMEX_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.capacity);
        return out;
    }
    out.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
    out.position = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
    out.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // A single query row over max_n_kv cells; the caller must mask the cells that hold no token
    // yet.
    out.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.token_id);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                  static_cast<int>(i), max_n_kv, out.mask, out.position, out.kv_idx,
                                  use_flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    ggml_tensor * logits =
        ggml_reshape_1d(ctx, mul_mat_f32(ctx, w.output, head(ctx, x, w, hp)), hp.vocab_size);
    ggml_set_name(logits, "step.logits");
    ggml_set_output(logits);
    // The argmax is computed inside the graph, so greedy decoding can read back one integer
    // instead of a whole vocabulary of floats.
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    // The argmax already depends on the logits, so this adds no node; the output mark on the
    // logits is what keeps their buffer from being reused.
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    out.n_kv = max_n_kv;
    return out;
}

// Builds one prefill for several utterances, each taking t token slots. All of them share a t by t
// mask, while last_idx names each utterance's own final token, which allows prompts shorter than t
// to be padded at the end.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int t, int max_audio, int batch,
                                                bool use_flash) {
    BatchedPrefillGraph out;
    // The batched blocks below are always asked for flash attention, so a request without it is
    // refused. The cache must have been made for exactly this batch size.
    if (!use_flash || ctx == nullptr || t <= 0 || max_audio <= 0 || batch <= 0 || kv.k == nullptr ||
        kv.batch != batch || kv.capacity < t) {
        log(MURMEX_LOG_ERROR, "voxtral prefill(batched): invalid arg");
        return out;
    }
    // Utterances lie end to end in the flat inputs: token j of utterance b is row b * t + j. With
    // t = 100, token 5 of utterance 1 is row 105 of 200.
    const int64_t rows = int64_t{t} * batch;
    out.token_ids = input(ctx, GGML_TYPE_I32, t, batch);
    out.audio_rows = input(ctx, GGML_TYPE_F32, hp.hidden_size, rows);
    out.selector = input(ctx, GGML_TYPE_F32, 1, rows);
    // The blocks rotate every row by its own position: 0 .. T - 1 in each utterance's block.
    out.positions = input(ctx, GGML_TYPE_I32, rows);
    out.mask = input(ctx, GGML_TYPE_F16, t, t);
    out.kv_idx = input(ctx, GGML_TYPE_I64, t, batch);
    out.last_idx = input(ctx, GGML_TYPE_I32, 1, batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
        return BatchedPrefillGraph{};
    }
    ggml_tensor * emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, out.token_ids, rows));
    // The selector holds one factor per row, broadcast over the hidden size. A text row needs
    // selector 1 and a zero audio row; an audio row needs selector 0, which wipes the
    // placeholder's embedding. Unlike concatenation, this lets the audio sit at a different place
    // in each utterance.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, emb, out.selector), out.audio_rows);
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
    // x is [hidden, t, batch], and the rows are picked separately for each utterance, so last_idx
    // counts from 0 to t - 1 within its own utterance and not across the flat rows. Cutting down
    // to one row each before the head keeps the vocabulary projection to batch columns.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), hp.hidden_size, batch);
    ggml_tensor * logits = mul_mat_f32(ctx, w.output, head(ctx, last, w, hp)); // [V, batch]
    ggml_set_output(logits);
    // ggml takes the argmax along the vocabulary axis, giving one token id per utterance.
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    return out;
}

// Batched counterpart of the one-token step: each utterance advances by one token per run, with
// its own position and cache cell, so utterances of different lengths can decode together.
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int max_n_kv, int batch, bool use_flash) {
    StepGraph out;
    if (!use_flash || ctx == nullptr || max_n_kv <= 0 || batch <= 0 || kv.k == nullptr || kv.batch != batch ||
        kv.capacity < max_n_kv) {
        log(MURMEX_LOG_ERROR, "voxtral step(batched): invalid arg");
        return out;
    }
    out.token_id = input(ctx, GGML_TYPE_I32, batch);
    out.position = input(ctx, GGML_TYPE_I32, batch);
    out.kv_idx = input(ctx, GGML_TYPE_I64, 1, batch);
    // The batch sits in the fourth dimension, giving each utterance its own mask row over the
    // cells, which is needed because their filled lengths may differ.
    out.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, batch);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.token_id);
    const causal_lm::BlockParams bp = block_params(hp);
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, causal_lm::layer_weights(w.dec_layers[i]), bp, kv,
                                          static_cast<int>(i), max_n_kv, batch, out.mask, out.position,
                                          out.kv_idx, true);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    // x already has one column per utterance, so no row is selected, and the logits stay [vocab,
    // batch] instead of being flattened as in the single step.
    ggml_tensor * logits = mul_mat_f32(ctx, w.output, head(ctx, x, w, hp));
    ggml_set_output(logits);
    ggml_tensor * argmax = ggml_argmax(ctx, logits);
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
    out.logits = logits;
    out.argmax = argmax;
    out.graph = gf;
    out.n_kv = max_n_kv;
    out.batch = batch;
    return out;
}

} // namespace murmex::voxtral
