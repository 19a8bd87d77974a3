/*
 * Fills a Weights struct with tensor handles from the ggml context of a loaded model, using the
 * sizes in the hyperparameters as the expected shapes. bind_tensors goes from the encoder to the
 * projection, the embedding, the decoder layers and the final norm with the output bias, and stops
 * at the first part that fails. The decoder tables write their shapes with symbols such as "h" or
 * "inner", which one Dims object resolves. "vocab" joins it only after the embedding has been
 * found, so a table that uses it must come later. product_weights reads the filled struct.
 */
#include "arch/cohere/weights.h"

#include "core/bind_table.h"
#include "core/log.h"

namespace murmex::cohere {
namespace {

// The kind is not the number of dimensions: dec.embed.pos_enc is bound as V although its shape is
// {h, max_len}.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "cohere";
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Binds the tensors of decoder block j; with j = 3 the first name becomes
// dec.blocks.3.norm_self.weight. Shapes are in ggml order, input width first: dense_in maps h to
// inner, so its weight is {h, inner} and its bias has length inner. The norm fields are numbered
// in table order: 1 for self-attention, 2 for cross-attention, 3 for the feed-forward part.
bool bind_layer(ggml_context * ctx, const Dims & dims, int j, DecoderLayerWeights & l) {
    return bind_table(ctx, dims,
                      {
                          {"dec.blocks.%d.norm_self.weight", V, {"h"}, &l.norm1_w},
                          {"dec.blocks.%d.norm_self.bias", V, {"h"}, &l.norm1_b},
                          {"dec.blocks.%d.self_attn.q.weight", M, {"h", "h"}, &l.self_q_w},
                          {"dec.blocks.%d.self_attn.q.bias", V, {"h"}, &l.self_q_b},
                          {"dec.blocks.%d.self_attn.k.weight", M, {"h", "h"}, &l.self_k_w},
                          {"dec.blocks.%d.self_attn.k.bias", V, {"h"}, &l.self_k_b},
                          {"dec.blocks.%d.self_attn.v.weight", M, {"h", "h"}, &l.self_v_w},
                          {"dec.blocks.%d.self_attn.v.bias", V, {"h"}, &l.self_v_b},
                          {"dec.blocks.%d.self_attn.out.weight", M, {"h", "h"}, &l.self_o_w},
                          {"dec.blocks.%d.self_attn.out.bias", V, {"h"}, &l.self_o_b},
                          {"dec.blocks.%d.norm_cross.weight", V, {"h"}, &l.norm2_w},
                          {"dec.blocks.%d.norm_cross.bias", V, {"h"}, &l.norm2_b},
                          {"dec.blocks.%d.cross_attn.q.weight", M, {"h", "h"}, &l.cross_q_w},
                          {"dec.blocks.%d.cross_attn.q.bias", V, {"h"}, &l.cross_q_b},
                          {"dec.blocks.%d.cross_attn.k.weight", M, {"h", "h"}, &l.cross_k_w},
                          {"dec.blocks.%d.cross_attn.k.bias", V, {"h"}, &l.cross_k_b},
                          {"dec.blocks.%d.cross_attn.v.weight", M, {"h", "h"}, &l.cross_v_w},
                          {"dec.blocks.%d.cross_attn.v.bias", V, {"h"}, &l.cross_v_b},
                          {"dec.blocks.%d.cross_attn.out.weight", M, {"h", "h"}, &l.cross_o_w},
                          {"dec.blocks.%d.cross_attn.out.bias", V, {"h"}, &l.cross_o_b},
                          {"dec.blocks.%d.norm_ff.weight", V, {"h"}, &l.norm3_w},
                          {"dec.blocks.%d.norm_ff.bias", V, {"h"}, &l.norm3_b},
                          {"dec.blocks.%d.ff.dense_in.weight", M, {"h", "inner"}, &l.ffn_up_w},
                          {"dec.blocks.%d.ff.dense_in.bias", V, {"inner"}, &l.ffn_up_b},
                          {"dec.blocks.%d.ff.dense_out.weight", M, {"inner", "h"}, &l.ffn_down_w},
                          {"dec.blocks.%d.ff.dense_out.bias", V, {"h"}, &l.ffn_down_b},
                      },
                      tag, j);
}

} // namespace

// Handles bound before a failure stay in w, so w is usable only after an OK return. The code
// divides by subsampling_factor and sizes a vector by n_layers, so hp must already have passed
// read_hparams, which refuses values below 1 for both.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const EncoderHParams & e = hp.encoder;
    const DecoderHParams & d = hp.decoder;
    const int64_t dm = e.d_model;
    const int64_t h = d.hidden_size;
    Dims dims = {
        {"d", dm},
        {"h", h},
        {"inner", d.inner_size},
        {"max_len", d.max_seq_len},
    };
    // Fresh entries drop handles from an earlier bind. The loop below takes its layer count from
    // this vector, so it has to be sized first.
    w.dec_layers.assign(static_cast<size_t>(d.n_layers), DecoderLayerWeights{});
    // The second size is the channel count times the mel bins left after subsampling: 256
    // channels, 128 mels and factor 8 give 256 * 16 = 4096. It is widened to 64 bits before
    // multiplying, because two values at the 65536 limit of hparams.cpp would overflow 32 bits.
    const conformer::EncoderSizes sizes = {e.subsampling_channels,
                                           int64_t{e.subsampling_channels} *
                                               (hp.frontend.num_mels / e.subsampling_factor),
                                           dm,
                                           e.d_ff,
                                           e.n_heads,
                                           e.conv_kernel};
    if (!conformer::bind_encoder(tensors, sizes, e.n_layers, w.encoder.pre_encode, w.encoder.layers,
                                 w.batch_norms, tag)) {
        return fail;
    }
    if (!bind_table(tensors, dims,
                    {
                        {"enc_dec_proj.weight", M, {"d", "h"}, &w.proj_w},
                        {"enc_dec_proj.bias", V, {"h"}, &w.proj_b},
                    },
                    tag)) {
        return fail;
    }

    // The embedding's rows define V; it is probed first so that both widths can be named.
    const ggml_tensor * embed = ggml_get_tensor(tensors, "dec.embed.token.weight");
    if (embed == nullptr) {
        return log_fail(fail, "cohere: missing tensor \"dec.embed.token.weight\"");
    }
    if (embed->ne[0] != h) {
        return log_fail(fail, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                        static_cast<long long>(embed->ne[0]), static_cast<long long>(h));
    }
    // A prompt piece or the end id must index a row of the embedding and of the head.
    if (hp.vocab_size > 0 && embed->ne[1] != hp.vocab_size) {
        return log_fail(fail, "cohere: dec.embed.token.weight has %lld rows, the tokenizer %d pieces",
                        static_cast<long long>(embed->ne[1]), hp.vocab_size);
    }
    // With a vocab_size of 0 the check above is skipped and the row count of the file stands.
    // Either way head.bias must match it, one entry per embedding row.
    dims.set("vocab", embed->ne[1]);
    // Bound with the matrix types: the head multiplies by it, and another type would assert in the graph.
    if (!bind_table(tensors, dims,
                    {
                        {"dec.embed.token.weight", M, {"h", "vocab"}, &w.token_embed},
                        {"dec.embed.pos_enc", V, {"h", "max_len"}, &w.pos_enc},
                        {"dec.embed.norm.weight", V, {"h"}, &w.embed_norm_w},
                        {"dec.embed.norm.bias", V, {"h"}, &w.embed_norm_b},
                    },
                    tag)) {
        return fail;
    }
    for (size_t j = 0; j < w.dec_layers.size(); ++j) {
        if (!bind_layer(tensors, dims, static_cast<int>(j), w.dec_layers[j])) {
            return fail;
        }
    }
    // No head matrix is bound here: decoder_of in decoder_graphs.cpp passes token_embed as the
    // head, and only the bias is separate.
    if (!bind_table(tensors, dims,
                    {
                        {"dec.final_norm.weight", V, {"h"}, &w.final_norm_w},
                        {"dec.final_norm.bias", V, {"h"}, &w.final_norm_b},
                        {"head.bias", V, {"vocab"}, &w.head_b},
                    },
                    tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

// Starts from the encoder's list, then adds the projection matrix and what the decoder layers
// contribute. The null check keeps an unbound projection out of the list.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out = parakeet::product_weights(w.encoder);
    if (w.proj_w != nullptr) {
        out.push_back(w.proj_w);
    }
    encdec::append_product_weights(w.dec_layers, out);
    return out;
}

} // namespace murmex::cohere
