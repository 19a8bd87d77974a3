/*
 * Connects the tensors of a loaded ggml context to the fields of Weights, checking each against
 * the shape that the hyperparameters imply. bind_weights first turns HParams into a table of
 * symbolic sizes, then sizes the layer vectors, then binds the encoder stem, the encoder layers,
 * the projector with the embedding and output matrices, the decoder layers and the final norm.
 * Layer binding is handed to the shared encoder and causal-LM helpers, which read the same size
 * table. The first failure ends the run with a status, leaving Weights partly filled, so w is
 * usable only after MURMEX_STATUS_OK.
 */
#include "arch/voxtral/log_fail.h"
#include "arch/voxtral/weights.h"

#include "core/bind_table.h"

namespace murmex::voxtral {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "voxtral";

bool bind_encoder_block(ggml_context * ctx, const Dims & dims, int i, EncoderLayerWeights & l) {
    return audio_encoder::bind_block(ctx, dims, i, l, tag);
}

bool bind_decoder_block(ggml_context * ctx, const Dims & dims, int i, DecoderLayerWeights & l) {
    // The size names here must match keys of the Dims table built in bind_weights; renaming one
    // there means renaming it here too.
    const causal_lm::LayerNames names{"dec.blocks", "h", "dq", "dkv", nullptr, "i"};
    return causal_lm::bind_layer(ctx, dims, names, i, l, tag);
}

} // namespace

murmex_status bind_weights(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The attention widths are widened to int64_t before multiplying, so the product cannot
    // overflow int. For example, 32 heads of 128 give dq = 4096, while 8 key/value heads give dkv
    // = 1024.
    const Dims dims = {
        {"e", hp.enc_d_model},
        {"f", hp.enc_ffn_dim},
        {"mels", hp.num_mel_bins},
        {"pos", hp.max_source_positions},
        {"in", hp.proj_input_dim},
        {"h", hp.hidden_size},
        {"i", hp.intermediate_size},
        {"v", hp.vocab_size},
        {"dq", int64_t{hp.n_heads} * hp.head_dim},
        {"dkv", int64_t{hp.n_kv_heads} * hp.head_dim},
    };
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    // Sizing comes before the loops because they run over these vectors and fill their elements in
    // place. Using assign also drops the pointers left by an earlier bind.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayerWeights{});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayerWeights{});
    if (!bind_table(tensors, dims,
                    {
                        {"enc.conv.0.weight", C, {"3", "mels", "e"}, &w.conv0_w},
                        {"enc.conv.0.bias", V, {"e"}, &w.conv0_b},
                        {"enc.conv.1.weight", C, {"3", "e", "e"}, &w.conv1_w},
                        {"enc.conv.1.bias", V, {"e"}, &w.conv1_b},
                        {"enc.pos_emb.weight", V, {"e", "pos"}, &w.pos_emb},
                        {"enc.ln_post.weight", V, {"e"}, &w.ln_post_w},
                        {"enc.ln_post.bias", V, {"e"}, &w.ln_post_b},
                    },
                    tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        if (!bind_encoder_block(tensors, dims, static_cast<int>(i), w.enc_layers[i])) {
            return fail;
        }
    }
    if (!bind_table(tensors, dims,
                    {
                        {"proj.linear_1.weight", M, {"in", "h"}, &w.proj_1},
                        {"proj.linear_2.weight", M, {"h", "h"}, &w.proj_2},
                        {"dec.token_embd.weight", M, {"h", "v"}, &w.token_embd},
                        {"dec.output.weight", M, {"h", "v"}, &w.output},
                    },
                    tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        DecoderLayerWeights & l = w.dec_layers[i];
        if (!bind_decoder_block(tensors, dims, static_cast<int>(i), l)) {
            return fail;
        }
        // The comparison dereferences both tensors, so it has to follow a successful
        // bind_decoder_block for this layer.
        if (l.gate->type != l.up->type) {
            return log_fail(fail, "voxtral: ffn gate/up dtype mismatch at layer %zu (%d vs %d)", i,
                            static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
        }
    }
    if (!bind_table(tensors, dims, {{"dec.output_norm.weight", V, {"h"}, &w.output_norm}}, tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral
