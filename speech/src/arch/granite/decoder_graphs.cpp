// The Granite decoder: prompt prefill with the audio tokens spliced in, the one-token step on the cache,
// and their batched forms. Granite's four multipliers scale the embeddings, the attention, every residual
// branch and the logits.
#include "arch/granite/graphs.h"

#include "blocks/causal_lm_block.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <string>

namespace murmex::granite {
namespace {

// Builds the decoder's four ggml graphs, a whole prompt or one token, for one utterance or a
// batch. Each builder checks its arguments, creates the input tensors the caller must fill, embeds
// and scales the tokens, threads the result through every layer together with the cache, and ends
// in the shared norm and head. Nothing is computed here: the functions only describe work for a
// scheduler. On failure a builder returns a struct whose graph was never set, so the caller tests
// that pointer first. Prefill comes before the steps, which continue from the positions it put in
// the cache.
constexpr size_t prefill_nodes = 16384;
// A ggml graph gets its node capacity at creation and aborts when it is exceeded, so extra layers
// or extra nodes per layer have to fit within these two limits.
constexpr size_t step_nodes = 8192;

// Two of the four multipliers travel to the blocks through here; the embedding multiplier is
// applied by each builder before the first layer and the logits divisor in head(). All four
// builders share this function, so a step rotates and scales exactly as the prefill that filled
// its cache did.
causal_lm::BlockParams block_params(const HParams & hp) {
    const DecoderHParams & d = hp.decoder;
    causal_lm::BlockParams p;
    p.n_heads = d.n_heads;
    p.n_kv_heads = d.n_kv_heads;
    p.head_dim = d.head_dim;
    p.n_ctx_orig = d.max_position_embeddings;
    p.rms_eps = d.rms_norm_eps;
    p.rope_base = d.rope_theta;
    p.attn_scale = d.attention_multiplier;
    p.residual_scale = d.residual_multiplier;
    return p;
}

using causal_lm::layer_weights;

// The builders call this before they create any tensor, so a model with split gate and up weights
// is refused while the context is still untouched.
bool layers_packed(const Weights & w) {
    for (const DecoderLayerWeights & l : w.decoder) {
        if (l.gate_up == nullptr) {
            log(MURMEX_LOG_ERROR, "granite decoder: a layer has no packed gate/up tensor");
            return false;
        }
    }
    return true;
}

// RMS norm, the head and 1 / logits_scaling.
ggml_tensor * head(ggml_context * ctx, ggml_tensor * x_normed, const Weights & w, const HParams & hp) {
    // Expects rows that output_norm has already treated. The two are separate so that the prefill
    // can record all normalised rows and still pass just one to this costly product. Dividing by a
    // positive scaling keeps the argmax but changes the probabilities: with a scaling of 8, a raw
    // 16 becomes 2.
    ggml_tensor * logits = graph::mul_mat_f32(ctx, w.output, x_normed);
    return ggml_scale(ctx, logits, 1.0f / hp.decoder.logits_scaling);
}

// ggml_rms_norm has no weights of its own, so the learned gain is multiplied in afterwards and
// broadcast over all rows.
ggml_tensor * output_norm(ggml_context * ctx, ggml_tensor * x, const Weights & w, const HParams & hp) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm);
}

// A b of 0 asks for a one-dimensional tensor and a null name leaves it unnamed. The input flag
// tells the allocator to give the tensor memory up front, so the caller can write it after
// allocation and before the compute.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t a, int64_t b, const char * name) {
    ggml_tensor * t = b > 0 ? ggml_new_tensor_2d(ctx, type, a, b) : ggml_new_tensor_1d(ctx, type, a);
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    ggml_set_input(t);
    return t;
}

} // namespace

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, int32_t t, int32_t n_audio, int32_t prefix,
                                 int32_t suffix, bool use_flash) {
    PrefillGraph g;
    if (ctx == nullptr || t <= 0 || n_audio <= 0) {
        log(MURMEX_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t, n_audio);
        return g;
    }
    // The three parts must cover the prompt exactly: a prefix of 5, 100 audio rows and a suffix of
    // 12 need t = 117. The sum is taken in 64 bits so that large counts cannot wrap round to a
    // match.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t) {
        log(MURMEX_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
            n_audio, suffix, t);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log(MURMEX_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    // Each prompt row takes one cache position, so the prompt alone must already fit.
    if (cache.capacity < t) {
        log(MURMEX_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t, cache.capacity);
        return g;
    }
    if (!layers_packed(w)) {
        return g;
    }
    const int64_t hd = hp.decoder.hidden_size;
    g.input_ids = input(ctx, GGML_TYPE_I32, t, 0, "dec.input_ids");
    g.audio_features = input(ctx, GGML_TYPE_F32, hd, n_audio, "dec.audio_features");
    g.positions = input(ctx, GGML_TYPE_I32, t, 0, "dec.positions");
    // Half precision, so the caller has to convert its mask values before uploading them.
    g.attn_mask = input(ctx, GGML_TYPE_F16, t, t, "dec.attn_mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    // Looks up all t ids, those at the audio positions included. Their rows are never spliced in,
    // but the ids must still be valid indices into the table.
    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    graph::set_name(e, "dec.token_emb");
    g.dumps.emplace_back("dec.token_emb", e);
    ggml_tensor * x = nullptr;
    // A view into the embeddings, without a copy; nb[1] is the byte distance between rows, which
    // turns the row number into an offset.
    const auto rows = [&](int64_t first, int64_t count) {
        return ggml_view_2d(ctx, e, hd, count, e->nb[1], first * e->nb[1]);
    };
    if (prefix > 0) {
        x = rows(0, prefix);
    }
    // Joins along dimension 1, the positions. With prefix 5, 100 audio rows and suffix 12 the
    // width grows from 5 to 105 to 117, and the suffix view starts at row 105. Without a prefix
    // the audio itself is the start.
    x = x == nullptr ? g.audio_features : ggml_concat(ctx, x, g.audio_features, 1);
    if (suffix > 0) {
        x = ggml_concat(ctx, x, rows(int64_t{prefix} + n_audio, suffix), 1);
    }
    graph::set_name(x, "dec.audio_injected");
    g.dumps.emplace_back("dec.audio_injected", x);
    // Scaling after the splice means that the audio rows are multiplied as well as the text; the
    // batched prefill keeps the same order.
    x = ggml_scale(ctx, x, hp.decoder.embedding_multiplier);

    const causal_lm::BlockParams p = block_params(hp);
    const int32_t layers = hp.decoder.n_layers;
    const bool dumping = dump_enabled();
    for (int32_t l = 0; l < layers; ++l) {
        uint64_t flags = use_flash ? causal_lm::prefill_flash : 0;
        // Just the last position feeds the head, so the final layer may drop the others. While
        // dumping, all rows are kept so that the recorded block output is complete.
        if (l == layers - 1 && !dumping) {
            flags |= causal_lm::prefill_last_only;
        }
        x = causal_lm::block_prefill(ctx, gf, x, layer_weights(w.decoder[static_cast<size_t>(l)]), p, cache,
                                     l, t, g.attn_mask, g.positions, flags, 1);
        if (x == nullptr) {
            return PrefillGraph{};
        }
        if (l == 0) {
            g.dumps.emplace_back("dec.block.0.out", x);
        }
        // Records the middle and the last layer, 20 and 39 of 40. Layer 0 is excluded because the
        // test above has already recorded it, which matters in a one-layer model.
        if ((l == layers / 2 || l == layers - 1) && l != 0) {
            g.dumps.emplace_back("dec.block." + std::to_string(l) + ".out", x);
        }
    }
    ggml_tensor * normed = output_norm(ctx, x, w, hp);
    graph::set_name(normed, "dec.out_before_head");
    g.dumps.emplace_back("dec.out_before_head", normed);
    // Takes the row count from the tensor instead of t: it is 1 when the last layer was trimmed,
    // giving offset 0, and t when dumping. Either way the head multiplies a single row.
    ggml_tensor * last = ggml_view_2d(ctx, normed, hd, 1, normed->nb[1], (normed->ne[1] - 1) * normed->nb[1]);
    g.logits = ggml_reshape_1d(ctx, head(ctx, last, w, hp), hp.decoder.vocab_size);
    graph::set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    g.dumps.emplace_back("dec.logits_raw", g.logits);
    ggml_build_forward_expand(gf, g.logits);
    if (dumping) {
        // The allocator may reuse an intermediate tensor's memory once its last reader has run, so
        // the dumps have to be marked here, before the graph is allocated.
        for (auto & [name, tensor] : g.dumps) {
            dump_mark_output(tensor);
            ggml_build_forward_expand(gf, tensor);
        }
    }
    g.graph = gf;
    g.n_tokens = t;
    g.n_audio = n_audio;
    g.prefix = prefix;
    g.suffix = suffix;
    return g;
}

// One token for one utterance. The position, the cache slot and the mask are all inputs and the
// mask width is fixed at n_kv, so nothing built here depends on how far the generation has come; a
// caller can upload new inputs for each token instead of rebuilding.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                           const causal_lm::KvCache & cache, int32_t n_kv, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log(MURMEX_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log(MURMEX_LOG_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < n_kv) {
        log(MURMEX_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    if (!layers_packed(w)) {
        return g;
    }
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        log(MURMEX_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor * x =
        ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.decoder.embedding_multiplier);
    const causal_lm::BlockParams p = block_params(hp);
    for (int32_t l = 0; l < hp.decoder.n_layers; ++l) {
        x = causal_lm::block_step(ctx, gf, x, layer_weights(w.decoder[static_cast<size_t>(l)]), p, cache, l,
                                  n_kv, g.mask, g.position, g.kv_idx, use_flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    g.logits = ggml_reshape_1d(ctx, head(ctx, output_norm(ctx, x, w, hp), w, hp), hp.decoder.vocab_size);
    graph::set_name(g.logits, "step.logits");
    // ggml_argmax gives one index per row, so shaping the logits as a single row yields one token
    // id, found on the backend without first copying the logits to the host.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.decoder.vocab_size, 1));
    graph::set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    // The argmax already pulls the logits into the graph; this flag is what keeps their memory
    // from being reused after it has read them.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    g.n_kv = n_kv;
    return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, int32_t t,
                                                int32_t n_audio_max, int32_t batch, bool use_flash) {
    BatchedPrefillGraph g;
    // The batch must equal the one the cache was laid out for. layers_packed stands last, so it
    // runs only after the cheap tests have passed.
    if (!use_flash || ctx == nullptr || t < 1 || n_audio_max < 1 || batch < 1 || cache.k == nullptr ||
        batch != cache.batch || cache.capacity < t || !layers_packed(w)) {
        log(MURMEX_LOG_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    const int64_t hd = hp.decoder.hidden_size;
    // Position i of utterance b is row b * t + i in the flattened tensors; with t = 400, utterance
    // 2 starts at row 800.
    const int64_t rows = int64_t{t} * batch;
    g.token_ids = input(ctx, GGML_TYPE_I32, t, batch, nullptr);
    g.audio_rows = input(ctx, GGML_TYPE_F32, hd, rows, nullptr);
    g.keep = input(ctx, GGML_TYPE_F32, 1, rows, nullptr);
    // The rotation takes one position per row, so each utterance's column repeats 0 .. T - 1.
    g.positions = input(ctx, GGML_TYPE_I32, t, batch, nullptr);
    g.mask = input(ctx, GGML_TYPE_F16, t, t, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, t, batch, nullptr);
    // Two-dimensional because ggml_get_rows pairs dimension 1 of the indices with dimension 2 of
    // the source, here the utterance. Each index counts from 0 within its own utterance, not over
    // the flattened rows.
    g.last = input(ctx, GGML_TYPE_I32, 1, batch, nullptr);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, prefill_nodes, false);
    if (gf == nullptr) {
        return BatchedPrefillGraph{};
    }
    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.token_ids, rows)); // [Hd, T B]
    // Splices by arithmetic, since the audio may start and end elsewhere in each utterance while
    // the graph has one shape. A keep of 0 clears the token row and lets the audio row take its
    // place; a keep of 1 retains the token, and audio_rows must then be zero there.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, e, g.keep), g.audio_rows);
    x = ggml_scale(ctx, ggml_reshape_3d(ctx, x, hd, t, batch), hp.decoder.embedding_multiplier);
    const causal_lm::BlockParams p = block_params(hp);
    for (int32_t l = 0; l < hp.decoder.n_layers; ++l) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, layer_weights(w.decoder[static_cast<size_t>(l)]), p,
                                             cache, l, t, batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            return BatchedPrefillGraph{};
        }
    }
    // The last prompt row of each utterance: row index within its own [Hd, T] slice.
    ggml_tensor * picked = ggml_get_rows(ctx, x, g.last); // [Hd, 1, B]
    // Dropping the middle dimension leaves one row per utterance, so the head gives one row of
    // logits and the argmax one id for each.
    picked = ggml_reshape_2d(ctx, picked, hd, batch);
    g.logits = head(ctx, output_norm(ctx, picked, w, hp), w, hp);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// One token for each utterance. Prompts of different lengths reach different positions, so every
// utterance has its own position, cache slot and mask.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, int32_t n_kv, int32_t batch,
                                          bool use_flash) {
    BatchedStepGraph g;
    if (!use_flash || ctx == nullptr || n_kv < 1 || batch < 1 || cache.k == nullptr || batch != cache.batch ||
        cache.capacity < n_kv || !layers_packed(w)) {
        log(MURMEX_LOG_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    g.token_ids = input(ctx, GGML_TYPE_I32, batch, 0, nullptr);
    g.positions = input(ctx, GGML_TYPE_I32, batch, 0, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, batch, nullptr);
    // The batch sits in the outermost dimension, so each utterance hides its own cache positions,
    // while the dimensions of size 1 broadcast. input() makes at most two dimensions, hence the
    // flag set by hand.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, batch);
    ggml_set_input(g.mask);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, step_nodes, false);
    if (gf == nullptr) {
        return BatchedStepGraph{};
    }
    // Dimension 1 counts utterances here, whereas in the single step it counts positions.
    ggml_tensor * x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids),
                                 hp.decoder.embedding_multiplier); // [Hd, B]
    const causal_lm::BlockParams p = block_params(hp);
    for (int32_t l = 0; l < hp.decoder.n_layers; ++l) {
        x = causal_lm::block_step_batched(ctx, gf, x, layer_weights(w.decoder[static_cast<size_t>(l)]), p,
                                          cache, l, n_kv, batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            return BatchedStepGraph{};
        }
    }
    g.logits = head(ctx, output_norm(ctx, x, w, hp), w, hp);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

} // namespace murmex::granite
