// The one-pass decoder: the Granite language model over the audio embeddings and the text slots, every
// position attending to every other, logits for the text slots through the token embedding.
#include "arch/granite_nar/granite_nar.h"

#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

namespace murmex::granite_nar {
namespace {

using graph::mul_mat_f32;

// A ggml graph has a fixed node capacity chosen at creation. The node count grows with the number
// of decoder layers, so more operations per layer use up this room.
constexpr size_t decoder_nodes = 16384;

// Normalises each position over its channels, without subtracting a mean, then multiplies by the
// learned gain, which broadcasts over the positions.
ggml_tensor * rms(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// Passing b = 0 asks for a one-dimensional tensor. The tensor has no data yet: the caller fills it
// after the graph has been allocated.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t a, int64_t b, const char * name) {
    ggml_tensor * t = b > 0 ? ggml_new_tensor_2d(ctx, type, a, b) : ggml_new_tensor_1d(ctx, type, a);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

// Records the operations and computes nothing. On failure the returned record has a null graph,
// which is what a caller has to test. On success audio_in, text_ids and positions must be filled
// before the graph is computed, and logits has one column per text slot.
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_audio,
                                 int32_t n_text) {
    DecoderGraph g;
    if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
        log(MURMEX_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    const int64_t hd = hp.dec_hidden;
    const int64_t dt = hp.dec_head_dim;
    // Widened before the addition, so two large counts cannot overflow 32 bits.
    const int64_t n = int64_t{n_audio} + n_text;
    g.n_audio = n_audio;
    g.n_text = n_text;
    g.audio_in = input(ctx, GGML_TYPE_F32, hd, n_audio, "dec.audio_in");
    g.text_ids = input(ctx, GGML_TYPE_I32, n_text, 0, "dec.text_ids");
    g.positions = input(ctx, GGML_TYPE_I32, n, 0, "dec.positions");
    g.graph = ggml_new_graph_custom(ctx, decoder_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return DecoderGraph{};
    }
    ggml_tensor * text = graph::to_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
    // Audio columns come first and text columns after them. The view that cuts out the text slots
    // below depends on this order, as does the numbering in dec.positions.
    g.flat_embeds = ggml_concat(ctx, g.audio_in, text, 1);
    ggml_set_name(g.flat_embeds, "dec.flat_embeds");
    dump_mark_output(g.flat_embeds);
    // The multiplier reaches the audio columns as well as the token embeddings, so whatever is
    // written to dec.audio_in is scaled here too.
    ggml_tensor * x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
    for (const DecoderLayerWeights & l : w.decoder) {
        ggml_tensor * a = rms(ctx, x, l.norm_attn, hp.rms_eps);
        // ggml's rotary operation expects the positions on the third axis, so the heads are split
        // off first and the permutation to [Dt, n, heads] follows the rotation.
        const auto rope = [&](ggml_tensor * y, int64_t heads) {
            return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, y, dt, heads, n), g.positions, nullptr,
                                 static_cast<int>(dt), GGML_ROPE_TYPE_NEOX, hp.max_positions, hp.rope_theta,
                                 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        ggml_tensor * q =
            ggml_permute(ctx, rope(mul_mat_f32(ctx, l.q, a), hp.dec_heads), 0, 2, 1, 3); // [Dt, n, Ht]
        ggml_tensor * k =
            ggml_cont(ctx, ggml_permute(ctx, rope(mul_mat_f32(ctx, l.k, a), hp.dec_kv_heads), 0, 2, 1, 3));
        ggml_tensor * v = ggml_reshape_3d(ctx, mul_mat_f32(ctx, l.v, a), dt, hp.dec_kv_heads, n);
        // Query head j reads key/value head j / (Ht / Hkv): the product broadcasts over the head axis.
        ggml_tensor * p =
            ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, hp.attention_multiplier, 0.0f);
        // The positions move to the first axis because ggml_mul_mat sums over it: [n, Dt, Hkv]
        // times [n, n, Ht] gives [Dt, n, Ht]. The copy is needed since ggml_mul_mat does not
        // accept a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)); // [n, Dt, Hkv]
        ggml_tensor * o =
            ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3)); // [Dt, Ht, n]
        o = mul_mat_f32(ctx, l.o, ggml_reshape_2d(ctx, o, dt * hp.dec_heads, n));
        x = ggml_add(ctx, x, ggml_scale(ctx, o, hp.residual_multiplier));
        ggml_tensor * b = rms(ctx, x, l.norm_ffn, hp.rms_eps);
        ggml_tensor * gated =
            ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32(ctx, l.gate, b)), mul_mat_f32(ctx, l.up, b));
        x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32(ctx, l.down, gated), hp.residual_multiplier));
    }
    ggml_tensor * z = rms(ctx, x, w.output_norm, hp.rms_eps);
    // Drops the audio columns before the product with the vocabulary, which would otherwise be
    // computed for positions nobody reads. With 100 audio and 21 text positions the view starts at
    // column 100 and spans 21.
    z = ggml_cont(ctx, ggml_view_2d(ctx, z, hd, n_text, z->nb[1], static_cast<size_t>(n_audio) * z->nb[1]));
    ggml_tensor * logits = mul_mat_f32(ctx, w.token_embd, z);
    // The setting is a divisor: 8 multiplies the logits by 0.125. Zero, negative values and 1
    // leave them as they are.
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) {
        logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    }
    g.logits = logits;
    ggml_set_name(g.logits, "dec.text_logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // The embeddings are already an ancestor of the logits, so this expansion adds no second copy
    // of them.
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    return g;
}

} // namespace murmex::granite_nar
