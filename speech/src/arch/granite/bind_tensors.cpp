/*
 * Connects the weight structures of a speech model to the tensors of a loaded file, by name and
 * expected shape. The model has three stages: an audio encoder, a query-based projector and a
 * language-model decoder. The sizes come from the hyperparameters and are put in one symbol table,
 * which the binding tables of all stages share. Stages are bound in that order, and the first
 * failure ends the work with a load error. The per-block helpers fill elements of lists that
 * bind_tensors has sized beforehand.
 */
#include "arch/granite/log_fail.h"
#include "arch/granite/weights.h"

#include "core/bind_table.h"

namespace murmex::granite {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "granite";
// Shared by all binding failures; a null context is the one case that returns a different status.
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Binds encoder block i into b, with the index filling the %d of the names. Query has its own
// matrix, while key and value share one of double width (2HD); neither has a bias, but the output
// projection does. The relative position table has one row of a single head's width for each
// offset from -P to P, so a maximum of 3 would give 7 rows. The batch norm needs its running mean
// and variance as well as its weight and bias, since inference normalizes with the stored
// statistics.
bool bind_encoder_block(ggml_context * ctx, const Dims & dims, int i, EncoderBlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"E"}, &b.norm_ff1_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"E"}, &b.norm_ff1_b},
                          {"enc.blocks.%d.ff1.up.weight", M, {"E", "F"}, &b.ff1_up_w},
                          {"enc.blocks.%d.ff1.up.bias", V, {"F"}, &b.ff1_up_b},
                          {"enc.blocks.%d.ff1.down.weight", M, {"F", "E"}, &b.ff1_down_w},
                          {"enc.blocks.%d.ff1.down.bias", V, {"E"}, &b.ff1_down_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"E"}, &b.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"E"}, &b.norm_attn_b},
                          {"enc.blocks.%d.attn.q.weight", M, {"E", "HD"}, &b.attn_q_w},
                          {"enc.blocks.%d.attn.kv.weight", M, {"E", "2HD"}, &b.attn_kv_w},
                          {"enc.blocks.%d.attn.out.weight", M, {"HD", "E"}, &b.attn_out_w},
                          {"enc.blocks.%d.attn.out.bias", V, {"E"}, &b.attn_out_b},
                          {"enc.blocks.%d.attn.rel_pos_emb.weight", M, {"D", "2P1"}, &b.rel_pos_emb},
                          {"enc.blocks.%d.norm_conv.weight", V, {"E"}, &b.norm_conv_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"E"}, &b.norm_conv_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "E", "2X"}, &b.pw1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2X"}, &b.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"K", "1", "X"}, &b.dw_w},
                          {"enc.blocks.%d.conv.bn.weight", V, {"X"}, &b.bn_w},
                          {"enc.blocks.%d.conv.bn.bias", V, {"X"}, &b.bn_b},
                          {"enc.blocks.%d.conv.bn.running_mean", V, {"X"}, &b.bn_mean},
                          {"enc.blocks.%d.conv.bn.running_var", V, {"X"}, &b.bn_var},
                          {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "X", "E"}, &b.pw2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"E"}, &b.pw2_b},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"E"}, &b.norm_ff2_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"E"}, &b.norm_ff2_b},
                          {"enc.blocks.%d.ff2.up.weight", M, {"E", "F"}, &b.ff2_up_w},
                          {"enc.blocks.%d.ff2.up.bias", V, {"F"}, &b.ff2_up_b},
                          {"enc.blocks.%d.ff2.down.weight", M, {"F", "E"}, &b.ff2_down_w},
                          {"enc.blocks.%d.ff2.down.bias", V, {"E"}, &b.ff2_down_b},
                          {"enc.blocks.%d.norm_post.weight", V, {"E"}, &b.norm_post_w},
                          {"enc.blocks.%d.norm_post.bias", V, {"E"}, &b.norm_post_b},
                      },
                      tag, i);
}

// Binds projector block i into b. Self-attention stays at the projector width Q, while the key and
// value matrices of cross-attention take inputs of width Ec, the encoder's output as the projector
// sees it, and map them to Q. The table is the same for each block, so every block must bring its
// own cross-attention tensors.
bool bind_qformer_block(ggml_context * ctx, const Dims & dims, int i, QFormerBlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"proj.qformer.blocks.%d.self_attn.q.weight", M, {"Q", "Q"}, &b.self_q_w},
                          {"proj.qformer.blocks.%d.self_attn.q.bias", V, {"Q"}, &b.self_q_b},
                          {"proj.qformer.blocks.%d.self_attn.k.weight", M, {"Q", "Q"}, &b.self_k_w},
                          {"proj.qformer.blocks.%d.self_attn.k.bias", V, {"Q"}, &b.self_k_b},
                          {"proj.qformer.blocks.%d.self_attn.v.weight", M, {"Q", "Q"}, &b.self_v_w},
                          {"proj.qformer.blocks.%d.self_attn.v.bias", V, {"Q"}, &b.self_v_b},
                          {"proj.qformer.blocks.%d.self_attn.out.weight", M, {"Q", "Q"}, &b.self_out_w},
                          {"proj.qformer.blocks.%d.self_attn.out.bias", V, {"Q"}, &b.self_out_b},
                          {"proj.qformer.blocks.%d.norm_self_attn.weight", V, {"Q"}, &b.norm_self_w},
                          {"proj.qformer.blocks.%d.norm_self_attn.bias", V, {"Q"}, &b.norm_self_b},
                          {"proj.qformer.blocks.%d.cross_attn.q.weight", M, {"Q", "Q"}, &b.cross_q_w},
                          {"proj.qformer.blocks.%d.cross_attn.q.bias", V, {"Q"}, &b.cross_q_b},
                          {"proj.qformer.blocks.%d.cross_attn.k.weight", M, {"Ec", "Q"}, &b.cross_k_w},
                          {"proj.qformer.blocks.%d.cross_attn.k.bias", V, {"Q"}, &b.cross_k_b},
                          {"proj.qformer.blocks.%d.cross_attn.v.weight", M, {"Ec", "Q"}, &b.cross_v_w},
                          {"proj.qformer.blocks.%d.cross_attn.v.bias", V, {"Q"}, &b.cross_v_b},
                          {"proj.qformer.blocks.%d.cross_attn.out.weight", M, {"Q", "Q"}, &b.cross_out_w},
                          {"proj.qformer.blocks.%d.cross_attn.out.bias", V, {"Q"}, &b.cross_out_b},
                          {"proj.qformer.blocks.%d.norm_cross_attn.weight", V, {"Q"}, &b.norm_cross_w},
                          {"proj.qformer.blocks.%d.norm_cross_attn.bias", V, {"Q"}, &b.norm_cross_b},
                          {"proj.qformer.blocks.%d.ffn.up.weight", M, {"Q", "Fq"}, &b.ffn_up_w},
                          {"proj.qformer.blocks.%d.ffn.up.bias", V, {"Fq"}, &b.ffn_up_b},
                          {"proj.qformer.blocks.%d.ffn.down.weight", M, {"Fq", "Q"}, &b.ffn_down_w},
                          {"proj.qformer.blocks.%d.ffn.down.bias", V, {"Q"}, &b.ffn_down_b},
                          {"proj.qformer.blocks.%d.norm_ffn.weight", V, {"Q"}, &b.norm_ffn_w},
                          {"proj.qformer.blocks.%d.norm_ffn.bias", V, {"Q"}, &b.norm_ffn_b},
                      },
                      tag, i);
}

// Tells the shared decoder binding which symbols to use for this model. The strings are keys of
// the dims table in bind_tensors, so renaming a key there means changing it here too. Query and
// key/value widths are separate because the decoder may have fewer key/value heads than query
// heads. No symbol is given for the head size.
constexpr causal_lm::LayerNames decoder_layer_names{.prefix = "dec.blocks",
                                                     .hidden = "Hd",
                                                     .q_dim = "NhDh",
                                                     .kv_dim = "NkvDh",
                                                     .head_dim = nullptr,
                                                     .intermediate = "Fd"};

} // namespace

// Fills w from the tensors in the context, using the sizes in hp. After a failure w is partly
// filled and must not be used; on MURMEX_STATUS_OK every table has been bound.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const EncoderHParams & e = hp.encoder;
    const ProjectorHParams & p = hp.projector;
    const DecoderHParams & d = hp.decoder;
    // One factor is widened before multiplying, so the product is computed in 64 bits. Eight heads
    // of 128 give HD = 1024 and 2HD = 2048, whatever the encoder's hidden size is.
    const int64_t hd = int64_t{e.n_heads} * e.head_dim;
    // The inner width of the convolution module. The first pointwise convolution yields 2X
    // channels and the depthwise one takes X, so the width is halved between them; the second
    // pointwise convolution returns to E.
    const int64_t x = int64_t{e.hidden} * e.conv_expansion;
    // Symbols differ by case, so take care when editing: "HD" is the encoder's attention width but
    // "Hd" the decoder's hidden size, and "V" is the encoder's output size but "Vd" the decoder's
    // vocabulary. With 32 heads, 8 key/value heads and a head size of 64, "NhDh" is 2048 and
    // "NkvDh" is 512.
    const Dims dims = {
        {"I", e.input_dim},
        {"E", e.hidden},
        {"V", e.output_dim},
        {"F", int64_t{e.hidden} * e.feedforward_mult},
        {"HD", hd},
        {"2HD", 2 * hd},
        {"D", e.head_dim},
        {"2P1", 2 * int64_t{e.max_pos_emb} + 1},
        {"X", x},
        {"2X", 2 * x},
        {"K", e.conv_kernel_size},
        {"Q", p.hidden},
        {"Fq", p.intermediate},
        {"Ec", p.encoder_hidden_size},
        {"Hd", d.hidden_size},
        {"Fd", d.intermediate_size},
        {"Vd", d.vocab_size},
        {"NhDh", int64_t{d.n_heads} * d.head_dim},
        {"NkvDh", int64_t{d.n_kv_heads} * d.head_dim},
    };
    // All three lists get their final size here, before addresses inside their elements are handed
    // to the tables; resizing them later would invalidate those addresses. The loops below take
    // their counts from these lists.
    w.encoder.assign(static_cast<size_t>(e.n_layers), EncoderBlockWeights{});
    w.qformer.assign(static_cast<size_t>(p.n_layers), QFormerBlockWeights{});
    w.decoder.assign(static_cast<size_t>(d.n_layers), DecoderLayerWeights{});
    // The two CTC matrices form a pair: one maps the hidden size E to the output size V and the
    // other maps V back to E, so the result fits the encoder's hidden state again.
    if (!bind_table(tensors, dims,
                    {
                        {"enc.input_linear.weight", M, {"I", "E"}, &w.input_linear_w},
                        {"enc.input_linear.bias", V, {"E"}, &w.input_linear_b},
                        {"enc.ctc_proj.weight", M, {"E", "V"}, &w.ctc_proj_w},
                        {"enc.ctc_proj.bias", V, {"V"}, &w.ctc_proj_b},
                        {"enc.ctc_bypass.weight", M, {"V", "E"}, &w.ctc_bypass_w},
                        {"enc.ctc_bypass.bias", V, {"E"}, &w.ctc_bypass_b},
                    },
                    tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.encoder.size(); ++i) {
        if (!bind_encoder_block(tensors, dims, static_cast<int>(i), w.encoder[i])) {
            return fail;
        }
    }
    // The query shape has literal numbers in place of symbols: exactly three query vectors of
    // width Q, with a last dimension of 1. A file with another number of queries does not match.
    // The linear layer takes the projector's width to the decoder's hidden size, so its output can
    // stand beside token embeddings.
    if (!bind_table(tensors, dims,
                    {
                        {"proj.query", M, {"Q", "3", "1"}, &w.query},
                        {"proj.linear.weight", M, {"Q", "Hd"}, &w.proj_linear_w},
                        {"proj.linear.bias", V, {"Hd"}, &w.proj_linear_b},
                        {"proj.qformer.final_norm.weight", V, {"Q"}, &w.qformer_norm_w},
                        {"proj.qformer.final_norm.bias", V, {"Q"}, &w.qformer_norm_b},
                    },
                    tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.qformer.size(); ++i) {
        if (!bind_qformer_block(tensors, dims, static_cast<int>(i), w.qformer[i])) {
            return fail;
        }
    }
    // Bound ahead of the output matrix because a tied model reuses this tensor at the end. It
    // holds one row of Hd values for each of the Vd tokens.
    if (!bind_table(tensors, dims, {{"dec.token_embd.weight", M, {"Hd", "Vd"}, &w.token_embd}}, tag)) {
        return fail;
    }
    for (size_t i = 0; i < w.decoder.size(); ++i) {
        DecoderLayerWeights & l = w.decoder[i];
        if (!causal_lm::bind_layer(tensors, dims, decoder_layer_names, static_cast<int>(i), l, tag)) {
            return fail;
        }
        // The gate and up matrices of a layer must have the same data type, so F16 for one and
        // Q8_0 for the other is refused and the layer is named in the log. The check reads both
        // tensors and so has to come after bind_layer has succeeded.
        if (l.gate->type != l.up->type) {
            return log_fail(fail, "granite: ffn gate/up dtype mismatch at dec layer %d", static_cast<int>(i));
        }
    }
    if (!bind_table(tensors, dims, {{"dec.output_norm.weight", V, {"Hd"}, &w.output_norm}}, tag)) {
        return fail;
    }
    // With tied embeddings the output is the same tensor as the token embedding, not a copy, so a
    // change to one shows in the other. The file's dec.output.weight is then not looked up.
    // Without tying that tensor is required, so w.output is set either way when the call succeeds.
    if (d.tie_word_embeddings) {
        w.output = w.token_embd;
    } else if (!bind_table(tensors, dims, {{"dec.output.weight", M, {"Hd", "Vd"}, &w.output}}, tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite
