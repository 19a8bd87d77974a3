/*
 * Fills a Weights with tensor handles looked up by name, in three stages: the shared conformer
 * encoder, then the projection, token embedding and output norm, then the decoder layers one after
 * another. The tables pair name patterns with symbolic sizes, which one Dims map built from the
 * hyperparameters turns into numbers. The first stage that fails ends the call with a load error,
 * so w may be partly bound and is usable only after an OK status.
 */
#include "arch/canary_qwen/weights.h"

#include "core/bind_table.h"

namespace murmex::canary_qwen {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "canary_qwen";

// The index i fills the %d of every pattern, so layer 3 looks up dec.blocks.3.attn.q.weight.
// Shapes list the input width first, as ggml does: gate takes hidden values and gives inter.
// q_norm and k_norm are as long as one head, not the whole projection.
bool bind_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayerWeights & l) {
    return bind_table(ctx, dims,
                      {
                          {"dec.blocks.%d.norm_attn.weight", V, {"hidden"}, &l.norm_attn},
                          {"dec.blocks.%d.norm_ffn.weight", V, {"hidden"}, &l.norm_ffn},
                          {"dec.blocks.%d.attn.q.weight", M, {"hidden", "hidden"}, &l.q},
                          {"dec.blocks.%d.attn.k.weight", M, {"hidden", "kv"}, &l.k},
                          {"dec.blocks.%d.attn.v.weight", M, {"hidden", "kv"}, &l.v},
                          {"dec.blocks.%d.attn.o.weight", M, {"hidden", "hidden"}, &l.o},
                          {"dec.blocks.%d.attn.q_norm.weight", V, {"hd"}, &l.q_norm},
                          {"dec.blocks.%d.attn.k_norm.weight", V, {"hd"}, &l.k_norm},
                          {"dec.blocks.%d.ffn.gate.weight", M, {"hidden", "inter"}, &l.gate},
                          {"dec.blocks.%d.ffn.up.weight", M, {"hidden", "inter"}, &l.up},
                          {"dec.blocks.%d.ffn.down.weight", M, {"inter", "hidden"}, &l.down},
                      },
                      tag, i);
}

} // namespace

murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    const int64_t e = hp.enc_d_model;
    const int64_t c = hp.subsampling_channels;
    // The reader refused zero heads and factors, so the divisions are safe.
    const Dims dims = {
        {"e", e},
        {"p", hp.output_dim},
        {"hidden", hp.hidden_size},
        {"inter", hp.intermediate_size},
        {"vocab", hp.vocab_size},
        {"hd", hp.head_dim},
        {"kv", int64_t{hp.n_kv_heads} * hp.head_dim},
    };
    // The second size is the channel count times the mel bins left after subsampling: 128 bins at
    // factor 8 leave 16, so 256 channels would give 4096.
    const conformer::EncoderSizes sizes = {
        c, c * (hp.num_mels / hp.subsampling_factor), e, hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel};
    if (!conformer::bind_encoder(tensors, sizes, hp.enc_n_layers, w.encoder.pre_encode, w.encoder.layers,
                                 w.batch_norms, tag)) {
        return fail;
    }
    // There is no entry for a separate output head, because the decoder graphs multiply by
    // token_embd again to get logits.
    if (!bind_table(tensors, dims,
                    {
                        {"enc.proj.weight", M, {"e", "p"}, &w.proj_w},
                        {"enc.proj.bias", V, {"p"}, &w.proj_b},
                        {"dec.token_embd.weight", M, {"hidden", "vocab"}, &w.token_embd},
                        {"dec.output_norm.weight", V, {"hidden"}, &w.output_norm},
                    },
                    tag)) {
        return fail;
    }
    const auto n_dec = static_cast<size_t>(hp.dec_n_layers);
    // The vector gets its final size before binding, since bind_layer stores through pointers into
    // its elements and a later resize could move them.
    w.layers.assign(n_dec, DecoderLayerWeights{});
    for (size_t i = 0; i < n_dec; ++i) {
        if (!bind_layer(tensors, dims, static_cast<int>(i), w.layers[i])) {
            return fail;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary_qwen
