#include "arch/canary/weights.h"

#include "core/bind_table.h"
#include "core/log.h"

#include <algorithm>

namespace murmex::canary {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "canary";

bool bind_block(ggml_context * ctx, const Dims & dims, int i, ConformerLayerWeights & l,
                BatchNormTensors & bn) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"e"}, &l.ff1_norm_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"e"}, &l.ff1_norm_b},
                          {"enc.blocks.%d.ff1.linear1.weight", M, {"e", "f"}, &l.ff1_linear1_w},
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"f"}, &l.ff1_linear1_b},
                          {"enc.blocks.%d.ff1.linear2.weight", M, {"f", "e"}, &l.ff1_linear2_w},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"e"}, &l.ff1_linear2_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"e"}, &l.attn_norm_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"e"}, &l.attn_norm_b},
                          {"enc.blocks.%d.attn.linear_q.weight", M, {"e", "e"}, &l.q_w},
                          {"enc.blocks.%d.attn.linear_q.bias", V, {"e"}, &l.q_b},
                          {"enc.blocks.%d.attn.linear_k.weight", M, {"e", "e"}, &l.k_w},
                          {"enc.blocks.%d.attn.linear_k.bias", V, {"e"}, &l.k_b},
                          {"enc.blocks.%d.attn.linear_v.weight", M, {"e", "e"}, &l.v_w},
                          {"enc.blocks.%d.attn.linear_v.bias", V, {"e"}, &l.v_b},
                          {"enc.blocks.%d.attn.linear_out.weight", M, {"e", "e"}, &l.out_w},
                          {"enc.blocks.%d.attn.linear_out.bias", V, {"e"}, &l.out_b},
                          {"enc.blocks.%d.attn.linear_pos.weight", M, {"e", "e"}, &l.pos_w},
                          {"enc.blocks.%d.attn.pos_bias_u", V, {"head_dim", "h"}, &l.pos_bias_u},
                          {"enc.blocks.%d.attn.pos_bias_v", V, {"head_dim", "h"}, &l.pos_bias_v},
                          {"enc.blocks.%d.norm_conv.weight", V, {"e"}, &l.conv_norm_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"e"}, &l.conv_norm_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "e", "2e"}, &l.pw1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2e"}, &l.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"k", "1", "e"}, &l.dw_w},
                          {"enc.blocks.%d.conv.depthwise.bias", V, {"e"}, &l.dw_b},
                          {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "e", "e"}, &l.pw2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"e"}, &l.pw2_b},
                          {"enc.blocks.%d.conv.bn.weight", V, {"e"}, &bn.weight},
                          {"enc.blocks.%d.conv.bn.bias", V, {"e"}, &bn.bias},
                          {"enc.blocks.%d.conv.bn.running_mean", V, {"e"}, &bn.running_mean},
                          {"enc.blocks.%d.conv.bn.running_var", V, {"e"}, &bn.running_var},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"e"}, &l.ff2_norm_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"e"}, &l.ff2_norm_b},
                          {"enc.blocks.%d.ff2.linear1.weight", M, {"e", "f"}, &l.ff2_linear1_w},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"f"}, &l.ff2_linear1_b},
                          {"enc.blocks.%d.ff2.linear2.weight", M, {"f", "e"}, &l.ff2_linear2_w},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"e"}, &l.ff2_linear2_b},
                          {"enc.blocks.%d.norm_out.weight", V, {"e"}, &l.out_norm_w},
                          {"enc.blocks.%d.norm_out.bias", V, {"e"}, &l.out_norm_b},
                      },
                      tag, i);
}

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
    if (t == nullptr) {
        return log_fail(fail, "canary: missing tensor \"dec.embed.token.weight\"");
    }
    const int64_t d = hp.dec_d_model;
    const int64_t v = hp.vocab_size;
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
    w.token_embed = t;
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    const int64_t e = hp.enc_d_model;
    const int64_t c = hp.subsampling_channels;
    const Dims dims = {
        {"c", c},
        {"sub_out", c * (hp.num_mels / hp.subsampling_factor)},
        {"e", e},
        {"2e", 2 * e},
        {"f", hp.enc_d_ff},
        {"h", hp.enc_n_heads},
        {"head_dim", e / hp.enc_n_heads},
        {"k", hp.conv_kernel},
        {"dd", hp.dec_d_model},
        {"g", hp.dec_d_ff},
        {"vocab", hp.vocab_size},
        {"p", hp.max_position},
    };
    auto & pre = w.encoder.pre_encode;
    if (!bind_table(tensors, dims,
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
                        {"enc.pre_encode.out.weight", M, {"sub_out", "e"}, &pre.out_w},
                        {"enc.pre_encode.out.bias", V, {"e"}, &pre.out_b},
                    },
                    tag)) {
        return fail;
    }
    const auto n_enc = static_cast<size_t>(hp.enc_n_layers);
    w.encoder.layers.assign(n_enc, ConformerLayerWeights{});
    w.batch_norms.assign(n_enc, BatchNormTensors{});
    for (size_t i = 0; i < n_enc; ++i) {
        if (!bind_block(tensors, dims, static_cast<int>(i), w.encoder.layers[i], w.batch_norms[i])) {
            return fail;
        }
    }
    if (hp.encoder_decoder_proj && !bind_table(tensors, dims,
                                               {
                                                   {"enc.proj.weight", M, {"e", "dd"}, &w.proj_w},
                                                   {"enc.proj.bias", V, {"dd"}, &w.proj_b},
                                               },
                                               tag)) {
        return fail;
    }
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
    w.layers.assign(n_dec, DecoderLayerWeights{});
    for (size_t i = 0; i < n_dec; ++i) {
        if (!bind_layer(tensors, dims, static_cast<int>(i), w.layers[i])) {
            return fail;
        }
    }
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

} // namespace murmex::canary
