/*
 * Connects the moss weight struct to the tensors of a ggml context, checking names and shapes
 * against the hyperparameters. The layer arrays are sized first, then the encoder, the adaptor,
 * the token embedding and the decoder are bound in that order. Most groups go through table rows
 * or shared block binders, while the token embedding is checked by hand. The first mismatch ends
 * the call with a load error.
 */
#include "arch/moss/log_fail.h"
#include "arch/moss/weights.h"

#include "core/bind_table.h"

namespace murmex::moss {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "moss";
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

// The shared binder gets no size names, so the table must hold the keys it looks up.
bool bind_encoder_block(ggml_context * ctx, const Dims & dims, int i, EncoderBlockWeights & l) {
    return audio_encoder::bind_block(ctx, dims, i, l, tag);
}

bool bind_decoder_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayerWeights & l) {
    // These strings, after the tensor prefix, are keys of the size table in bind_tensors; renaming
    // one there means renaming it here.
    const causal_lm::LayerNames names{"dec.blocks", "h", "dq", "dkv", "hd", "i"};
    return causal_lm::bind_layer(ctx, dims, names, i, l, tag);
}

} // namespace

// A failure leaves w partly filled, so it must not be used then.
murmex_status bind_tensors(ggml_context * tensors, const MossHParams & hp, MossWeights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Queries and keys/values have separate widths because the head counts may differ: 16 heads
    // and 8 kv heads of 128 give dq = 2048 and dkv = 1024.
    const Dims dims = {
        {"e", hp.enc_d_model},
        {"f", hp.enc_ffn_dim},
        {"mels", hp.num_mel_bins},
        {"pos", hp.max_source_positions},
        {"in", hp.adaptor_input_dim},
        {"h", hp.hidden_size},
        {"i", hp.intermediate_size},
        {"hd", hp.head_dim},
        {"dq", int64_t{hp.n_heads} * hp.head_dim},
        {"dkv", int64_t{hp.n_kv_heads} * hp.head_dim},
    };
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlockWeights{});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayerWeights{});
    if (!bind_table(tensors, dims,
                    {
                        {"enc.conv.0.weight", C, {"3", "mels", "e"}, &w.conv0_w},
                        {"enc.conv.0.bias", V, {"e"}, &w.conv0_b},
                        {"enc.conv.1.weight", C, {"3", "e", "e"}, &w.conv1_w},
                        {"enc.conv.1.bias", V, {"e"}, &w.conv1_b},
                        {"enc.pos_emb.weight", V, {"e", "pos"}, &w.pos_emb},
                        {"enc.final_norm.weight", V, {"e"}, &w.final_norm_w},
                        {"enc.final_norm.bias", V, {"e"}, &w.final_norm_b},
                    },
                    tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        if (!bind_encoder_block(tensors, dims, static_cast<int>(i), w.enc_blocks[i])) {
            return fail;
        }
    }
    // The input width "in" has its own hyperparameter, so it need not equal the encoder width e.
    if (!bind_table(tensors, dims,
                    {
                        {"adaptor.fc1.weight", M, {"in", "h"}, &w.adaptor_fc1_w},
                        {"adaptor.fc1.bias", V, {"h"}, &w.adaptor_fc1_b},
                        {"adaptor.fc2.weight", M, {"h", "h"}, &w.adaptor_fc2_w},
                        {"adaptor.fc2.bias", V, {"h"}, &w.adaptor_fc2_b},
                        {"adaptor.norm_out.weight", V, {"h"}, &w.adaptor_norm_w},
                        {"adaptor.norm_out.bias", V, {"h"}, &w.adaptor_norm_b},
                    },
                    tag)) {
        return fail;
    }
    // Looked up by rows and multiplied as the head: any type ggml takes for both.
    w.token_embd = ggml_get_tensor(tensors, "dec.token_embd.weight");
    // Has to come before the shape test, which reads through the pointer.
    if (w.token_embd == nullptr) {
        return log_fail(fail, "moss: missing tensor \"dec.token_embd.weight\"");
    }
    // ggml_n_dims ignores trailing sizes of 1, so [h, vocab, 1, 1] passes and [h, vocab, 2] is
    // refused.
    if (w.token_embd->ne[0] != hp.hidden_size || w.token_embd->ne[1] != hp.vocab_size ||
        ggml_n_dims(w.token_embd) > 2) {
        // The casts make the arguments match %lld on platforms where int64_t is long.
        return log_fail(fail, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                        static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                        static_cast<long long>(hp.hidden_size), static_cast<long long>(hp.vocab_size));
    }
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        DecoderLayerWeights & l = w.dec_layers[i];
        if (!bind_decoder_layer(tensors, dims, static_cast<int>(i), l)) {
            return fail;
        }
        // Read only after the layer was bound, since both pointers are followed. A layer with gate
        // in F16 and up in Q8_0 is refused even if both shapes fit.
        if (l.gate->type != l.up->type) {
            return log_fail(fail, "moss: ffn gate/up dtype mismatch at layer %zu", i);
        }
    }
    if (!bind_table(tensors, dims, {{"dec.output_norm.weight", V, {"h"}, &w.output_norm}}, tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moss
