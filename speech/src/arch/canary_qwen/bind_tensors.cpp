#include "arch/canary_qwen/weights.h"

#include "core/bind_table.h"

namespace murmex::canary_qwen {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "canary_qwen";

bool bind_block(ggml_context * ctx, const Dims & dims, int i, ConformerLayerWeights & l, BatchNormTensors & bn) {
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
        {"c", c},
        {"sub_out", c * (hp.num_mels / hp.subsampling_factor)},
        {"e", e},
        {"2e", 2 * e},
        {"f", hp.enc_d_ff},
        {"h", hp.enc_n_heads},
        {"head_dim", e / hp.enc_n_heads},
        {"k", hp.conv_kernel},
        {"p", hp.output_dim},
        {"hidden", hp.hidden_size},
        {"inter", hp.intermediate_size},
        {"vocab", hp.vocab_size},
        {"hd", hp.head_dim},
        {"kv", int64_t{hp.n_kv_heads} * hp.head_dim},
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
    w.layers.assign(n_dec, DecoderLayerWeights{});
    for (size_t i = 0; i < n_dec; ++i) {
        if (!bind_layer(tensors, dims, static_cast<int>(i), w.layers[i])) {
            return fail;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary_qwen
