#include "arch/cohere/weights.h"

#include "core/bind_table.h"
#include "core/log.h"

namespace murmex::cohere {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "cohere";
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

bool bind_pre_encode(ggml_context * ctx, const Dims & dims, conformer::PreEncodeWeights & pre) {
    return bind_table(ctx, dims,
                      {
                          {"enc.pre_encode.conv.0.weight", C, {"3", "3", "1", "c"}, &pre.conv0_w},
                          {"enc.pre_encode.conv.0.bias", V, {"c"}, &pre.conv0_b},
                          {"enc.pre_encode.conv.2.weight", C, {"3", "3", "1", "c"}, &pre.conv2_w},
                          {"enc.pre_encode.conv.2.bias", V, {"c"}, &pre.conv2_b},
                          {"enc.pre_encode.conv.3.weight", C, {"1", "1", "c", "c"}, &pre.conv3_w},
                          {"enc.pre_encode.conv.3.bias", V, {"c"}, &pre.conv3_b},
                          {"enc.pre_encode.conv.5.weight", C, {"3", "3", "1", "c"}, &pre.conv5_w},
                          {"enc.pre_encode.conv.5.bias", V, {"c"}, &pre.conv5_b},
                          {"enc.pre_encode.conv.6.weight", C, {"1", "1", "c", "c"}, &pre.conv6_w},
                          {"enc.pre_encode.conv.6.bias", V, {"c"}, &pre.conv6_b},
                          {"enc.pre_encode.out.weight", M, {"sub_out", "d"}, &pre.out_w},
                          {"enc.pre_encode.out.bias", V, {"d"}, &pre.out_b},
                      },
                      tag);
}

bool bind_block(ggml_context * ctx, const Dims & dims, int i, ConformerLayerWeights & l,
                BatchNormTensors & bn) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"d"}, &l.ff1_norm_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"d"}, &l.ff1_norm_b},
                          {"enc.blocks.%d.ff1.linear1.weight", M, {"d", "ff"}, &l.ff1_linear1_w},
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"ff"}, &l.ff1_linear1_b},
                          {"enc.blocks.%d.ff1.linear2.weight", M, {"ff", "d"}, &l.ff1_linear2_w},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"d"}, &l.ff1_linear2_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.attn_norm_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"d"}, &l.attn_norm_b},
                          {"enc.blocks.%d.attn.linear_q.weight", M, {"d", "d"}, &l.q_w},
                          {"enc.blocks.%d.attn.linear_q.bias", V, {"d"}, &l.q_b},
                          {"enc.blocks.%d.attn.linear_k.weight", M, {"d", "d"}, &l.k_w},
                          {"enc.blocks.%d.attn.linear_k.bias", V, {"d"}, &l.k_b},
                          {"enc.blocks.%d.attn.linear_v.weight", M, {"d", "d"}, &l.v_w},
                          {"enc.blocks.%d.attn.linear_v.bias", V, {"d"}, &l.v_b},
                          {"enc.blocks.%d.attn.linear_out.weight", M, {"d", "d"}, &l.out_w},
                          {"enc.blocks.%d.attn.linear_out.bias", V, {"d"}, &l.out_b},
                          {"enc.blocks.%d.attn.linear_pos.weight", M, {"d", "d"}, &l.pos_w},
                          {"enc.blocks.%d.attn.pos_bias_u", V, {"head_dim", "heads"}, &l.pos_bias_u},
                          {"enc.blocks.%d.attn.pos_bias_v", V, {"head_dim", "heads"}, &l.pos_bias_v},
                          {"enc.blocks.%d.norm_conv.weight", V, {"d"}, &l.conv_norm_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"d"}, &l.conv_norm_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "d", "2d"}, &l.pw1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2d"}, &l.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"kernel", "1", "d"}, &l.dw_w},
                          {"enc.blocks.%d.conv.depthwise.bias", V, {"d"}, &l.dw_b},
                          {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "d", "d"}, &l.pw2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"d"}, &l.pw2_b},
                          {"enc.blocks.%d.conv.bn.weight", V, {"d"}, &bn.weight},
                          {"enc.blocks.%d.conv.bn.bias", V, {"d"}, &bn.bias},
                          {"enc.blocks.%d.conv.bn.running_mean", V, {"d"}, &bn.running_mean},
                          {"enc.blocks.%d.conv.bn.running_var", V, {"d"}, &bn.running_var},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"d"}, &l.ff2_norm_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"d"}, &l.ff2_norm_b},
                          {"enc.blocks.%d.ff2.linear1.weight", M, {"d", "ff"}, &l.ff2_linear1_w},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"ff"}, &l.ff2_linear1_b},
                          {"enc.blocks.%d.ff2.linear2.weight", M, {"ff", "d"}, &l.ff2_linear2_w},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"d"}, &l.ff2_linear2_b},
                          {"enc.blocks.%d.norm_out.weight", V, {"d"}, &l.out_norm_w},
                          {"enc.blocks.%d.norm_out.bias", V, {"d"}, &l.out_norm_b},
                      },
                      tag, i);
}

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

murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const EncoderHParams & e = hp.encoder;
    const DecoderHParams & d = hp.decoder;
    const int64_t dm = e.d_model;
    const int64_t h = d.hidden_size;
    Dims dims = {
        {"c", e.subsampling_channels},
        {"sub_out", int64_t{e.subsampling_channels} * (hp.frontend.num_mels / e.subsampling_factor)},
        {"d", dm},
        {"2d", 2 * dm},
        {"ff", e.d_ff},
        {"heads", e.n_heads},
        {"head_dim", dm / e.n_heads},
        {"kernel", e.conv_kernel},
        {"h", h},
        {"inner", d.inner_size},
        {"max_len", d.max_seq_len},
    };
    w.encoder.layers.assign(static_cast<size_t>(e.n_layers), ConformerLayerWeights{});
    w.batch_norms.assign(static_cast<size_t>(e.n_layers), BatchNormTensors{});
    w.dec_layers.assign(static_cast<size_t>(d.n_layers), DecoderLayerWeights{});
    if (!bind_pre_encode(tensors, dims, w.encoder.pre_encode)) {
        return fail;
    }
    for (size_t i = 0; i < w.encoder.layers.size(); ++i) {
        if (!bind_block(tensors, dims, static_cast<int>(i), w.encoder.layers[i], w.batch_norms[i])) {
            return fail;
        }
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

} // namespace murmex::cohere
