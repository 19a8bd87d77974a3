/*
 * Looks up the Canary model's tensors by name in a ggml context and stores the pointers in a
 * Weights struct, so that the graph builders can read them as plain fields. bind_tensors works
 * from the encoder through the optional projection, the embeddings and the decoder layers to the
 * output head, and returns at the first failure, so a Weights is complete only after
 * MURMEX_STATUS_OK. Expected shapes are written as symbols such as "dd" and "g", which a Dims
 * table built from the hyperparameters turns into sizes. product_weights reads a Weights that has
 * already been filled and gathers its weight matrices in one list.
 */
#include "arch/canary/weights.h"

#include "core/bind_table.h"
#include "core/log.h"
#include "core/repacked_weights.h"

#include <algorithm>

namespace murmex::canary {
namespace {

// The kind is about element types, not about the number of dimensions: dec.embed.pos_enc below has
// two dimensions and is still bound as V.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "canary";

bool bind_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayerWeights & l) {
    return bind_table(ctx, dims,
                      {
                          {"dec.layer.%d.norm1.weight", V, {"dd"}, &l.norm1_w},
                          {"dec.layer.%d.norm1.bias", V, {"dd"}, &l.norm1_b},
                          {"dec.layer.%d.self_attn.q.weight", M, {"dd", "dd"}, &l.self_q_w},
                          {"dec.layer.%d.self_attn.q.bias", V, {"dd"}, &l.self_q_b},
                          {"dec.layer.%d.self_attn.k.weight", M, {"dd", "dd"}, &l.self_k_w},
                          {"dec.layer.%d.self_attn.k.bias", V, {"dd"}, &l.self_k_b},
                          {"dec.layer.%d.self_attn.v.weight", M, {"dd", "dd"}, &l.self_v_w},
                          {"dec.layer.%d.self_attn.v.bias", V, {"dd"}, &l.self_v_b},
                          {"dec.layer.%d.self_attn.o.weight", M, {"dd", "dd"}, &l.self_o_w},
                          {"dec.layer.%d.self_attn.o.bias", V, {"dd"}, &l.self_o_b},
                          {"dec.layer.%d.norm2.weight", V, {"dd"}, &l.norm2_w},
                          {"dec.layer.%d.norm2.bias", V, {"dd"}, &l.norm2_b},
                          {"dec.layer.%d.cross_attn.q.weight", M, {"dd", "dd"}, &l.cross_q_w},
                          {"dec.layer.%d.cross_attn.q.bias", V, {"dd"}, &l.cross_q_b},
                          {"dec.layer.%d.cross_attn.k.weight", M, {"dd", "dd"}, &l.cross_k_w},
                          {"dec.layer.%d.cross_attn.k.bias", V, {"dd"}, &l.cross_k_b},
                          {"dec.layer.%d.cross_attn.v.weight", M, {"dd", "dd"}, &l.cross_v_w},
                          {"dec.layer.%d.cross_attn.v.bias", V, {"dd"}, &l.cross_v_b},
                          {"dec.layer.%d.cross_attn.o.weight", M, {"dd", "dd"}, &l.cross_o_w},
                          {"dec.layer.%d.cross_attn.o.bias", V, {"dd"}, &l.cross_o_b},
                          {"dec.layer.%d.norm3.weight", V, {"dd"}, &l.norm3_w},
                          {"dec.layer.%d.norm3.bias", V, {"dd"}, &l.norm3_b},
                          {"dec.layer.%d.ffn.up.weight", M, {"dd", "g"}, &l.ffn_up_w},
                          {"dec.layer.%d.ffn.up.bias", V, {"g"}, &l.ffn_up_b},
                          {"dec.layer.%d.ffn.down.weight", M, {"g", "dd"}, &l.ffn_down_w},
                          {"dec.layer.%d.ffn.down.bias", V, {"dd"}, &l.ffn_down_b},
                      },
                      tag, i);
}

// Checked by hand for its own messages; its type must still be one the row lookup can read.
murmex_status bind_token_embedding(ggml_context * ctx, const HParams & hp, Weights & w) {
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    // ggml_get_tensor returns null when the context holds no tensor of that name.
    if (t == nullptr) {
        return log_fail(fail, "canary: missing tensor \"dec.embed.token.weight\"");
    }
    const int64_t d = hp.dec_d_model;
    const int64_t v = hp.vocab_size;
    // ggml sets unused dimensions to 1, so a two-dimensional tensor has ne[2] and ne[3] equal to
    // 1. Testing them rejects a tensor with more dimensions whose first two happen to match. One
    // row is one token: with width 1024 and 5000 tokens the shape must be [1024, 5000, 1, 1].
    if (t->ne[0] != d || t->ne[1] != v || t->ne[2] != 1 || t->ne[3] != 1) {
        return log_fail(fail, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                        static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                        static_cast<long long>(d), static_cast<long long>(v));
    }
    const auto types = accepted_types(WeightKind::matrix);
    if (std::find(types.begin(), types.end(), t->type) == types.end()) {
        return log_fail(fail, "canary: dec.embed.token.weight has unsupported type %s",
                        ggml_type_name(t->type));
    }
    // Stored only after the name, shape and type checks, so a failed call leaves the field as it
    // was.
    w.token_embed = t;
    return MURMEX_STATUS_OK;
}

} // namespace

// A null context is reported as an invalid argument, apart from the load error used for tensors
// that do not fit. On failure the parts bound so far stay in w, so the caller must not build
// graphs from it.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    const int64_t e = hp.enc_d_model;
    const int64_t c = hp.subsampling_channels;
    // Each symbol used in this file's tables needs an entry here; a new table row with a new
    // symbol needs one too. The encoder does not use these and gets its sizes through
    // EncoderSizes.
    const Dims dims = {
        {"e", e},
        {"dd", hp.dec_d_model},
        {"g", hp.dec_d_ff},
        {"vocab", hp.vocab_size},
        {"p", hp.max_position},
    };
    // The second value is the flattened width after subsampling: mel bins left over, times
    // channels. With 128 mels, factor 8 and 256 channels it is 256 * (128 / 8) = 4096. The
    // division is on integers and comes first, and the factor must not be zero.
    const conformer::EncoderSizes sizes = {
        c, c * (hp.num_mels / hp.subsampling_factor), e, hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel};
    if (!conformer::bind_encoder(tensors, sizes, hp.enc_n_layers, w.encoder.pre_encode, w.encoder.layers,
                                 w.batch_norms, tag)) {
        return fail;
    }
    // Without the projection flag the table is never consulted, so the two tensors may be absent
    // from the model. proj_w and proj_b then keep their earlier values, and product_weights takes
    // a null proj_w to mean that there is no projection.
    if (hp.encoder_decoder_proj && !bind_table(tensors, dims,
                                               {
                                                   {"enc.proj.weight", M, {"e", "dd"}, &w.proj_w},
                                                   {"enc.proj.bias", V, {"dd"}, &w.proj_b},
                                               },
                                               tag)) {
        return fail;
    }
    // This step passes on its own status, since it has already logged a specific message.
    if (const murmex_status s = bind_token_embedding(tensors, hp, w); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (!bind_table(tensors, dims,
                    {
                        {"dec.embed.pos_enc", V, {"dd", "p"}, &w.pos_enc},
                        {"dec.embed.norm.weight", V, {"dd"}, &w.embed_norm_w},
                        {"dec.embed.norm.bias", V, {"dd"}, &w.embed_norm_b},
                    },
                    tag)) {
        return fail;
    }
    const auto n_dec = static_cast<size_t>(hp.dec_n_layers);
    // Sized once before the loop so that no element moves while it is being filled. Assigning
    // fresh entries also drops pointers left from an earlier call.
    w.layers.assign(n_dec, DecoderLayerWeights{});
    for (size_t i = 0; i < n_dec; ++i) {
        if (!bind_layer(tensors, dims, static_cast<int>(i), w.layers[i])) {
            return fail;
        }
    }
    // The head has its own matrix. It has the same shape as the token embedding, but it is looked
    // up under its own name and not shared with it.
    if (!bind_table(tensors, dims,
                    {
                        {"dec.norm.weight", V, {"dd"}, &w.norm_w},
                        {"dec.norm.bias", V, {"dd"}, &w.norm_b},
                        {"dec.head.weight", M, {"dd", "vocab"}, &w.head_w},
                        {"dec.head.bias", V, {"vocab"}, &w.head_b},
                    },
                    tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

// Starts from the encoder's list and appends to it, so the order is encoder, projection, decoder
// layers, head. The token embedding is left out because it is read by row lookup, not as a factor
// in a matrix product. Call it only after bind_tensors has succeeded.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out = parakeet::product_weights(w.encoder);
    if (w.proj_w != nullptr) {
        out.push_back(w.proj_w);
    }
    encdec::append_product_weights(w.layers, out);
    append_step_weights({w.head_w}, out);
    return out;
}

} // namespace murmex::canary
