#include "arch/parakeet/weights.h"

#include "arch/parakeet/log_fail.h"
#include "core/bind_tensor.h"

#include <initializer_list>
#include <string>

namespace murmex::parakeet {
namespace {

constexpr ggml_type matrix_types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type conv_types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type vector_types[] = {GGML_TYPE_F32};

enum class Set { matrix, conv, vector };

struct Binder {
    ggml_context * ctx;
    bool ok = true;

    ggml_tensor * operator()(const std::string & name, Set set, std::initializer_list<int64_t> ne) {
        if (!ok) {
            return nullptr;
        }
        const ggml_type * types = set == Set::matrix ? matrix_types
                                  : set == Set::conv ? conv_types
                                                     : vector_types;
        const size_t n_types = set == Set::matrix ? std::size(matrix_types)
                               : set == Set::conv ? std::size(conv_types)
                                                  : std::size(vector_types);
        ggml_tensor * t = bind_tensor(ctx, name.c_str(), types, n_types, ne.begin(), ne.size(), "parakeet");
        ok = t != nullptr;
        return t;
    }
};

void bind_block(Binder & bind, const ModelHParams & hp, int i, ConformerLayerWeights & l,
                BatchNormTensors & bn) {
    const int64_t d = hp.d_model;
    const int64_t f = hp.d_ff;
    const int64_t h = hp.n_heads;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    l.ff1_norm_w = bind(p + "norm_ff1.weight", Set::vector, {d});
    l.ff1_norm_b = bind(p + "norm_ff1.bias", Set::vector, {d});
    l.ff1_linear1_w = bind(p + "ff1.linear1.weight", Set::matrix, {d, f});
    l.ff1_linear2_w = bind(p + "ff1.linear2.weight", Set::matrix, {f, d});
    l.attn_norm_w = bind(p + "norm_attn.weight", Set::vector, {d});
    l.attn_norm_b = bind(p + "norm_attn.bias", Set::vector, {d});
    l.q_w = bind(p + "attn.linear_q.weight", Set::matrix, {d, d});
    l.k_w = bind(p + "attn.linear_k.weight", Set::matrix, {d, d});
    l.v_w = bind(p + "attn.linear_v.weight", Set::matrix, {d, d});
    l.out_w = bind(p + "attn.linear_out.weight", Set::matrix, {d, d});
    l.pos_w = bind(p + "attn.linear_pos.weight", Set::matrix, {d, d});
    l.pos_bias_u = bind(p + "attn.pos_bias_u", Set::vector, {d / h, h});
    l.pos_bias_v = bind(p + "attn.pos_bias_v", Set::vector, {d / h, h});
    l.conv_norm_w = bind(p + "norm_conv.weight", Set::vector, {d});
    l.conv_norm_b = bind(p + "norm_conv.bias", Set::vector, {d});
    l.pw1_w = bind(p + "conv.pointwise1.weight", Set::conv, {1, d, 2 * d});
    l.dw_w = bind(p + "conv.depthwise.weight", Set::conv, {hp.conv_kernel, 1, d});
    l.pw2_w = bind(p + "conv.pointwise2.weight", Set::conv, {1, d, d});
    // The same two vectors are the BatchNorm affine or the LayerNorm parameters.
    ggml_tensor * bn_w = bind(p + "conv.bn.weight", Set::vector, {d});
    ggml_tensor * bn_b = bind(p + "conv.bn.bias", Set::vector, {d});
    if (hp.conv_norm_type == conv_norm_layer) {
        l.conv_ln_w = bn_w;
        l.conv_ln_b = bn_b;
    } else {
        bn.weight = bn_w;
        bn.bias = bn_b;
        bn.running_mean = bind(p + "conv.bn.running_mean", Set::vector, {d});
        bn.running_var = bind(p + "conv.bn.running_var", Set::vector, {d});
    }
    l.ff2_norm_w = bind(p + "norm_ff2.weight", Set::vector, {d});
    l.ff2_norm_b = bind(p + "norm_ff2.bias", Set::vector, {d});
    l.ff2_linear1_w = bind(p + "ff2.linear1.weight", Set::matrix, {d, f});
    l.ff2_linear2_w = bind(p + "ff2.linear2.weight", Set::matrix, {f, d});
    l.out_norm_w = bind(p + "norm_out.weight", Set::vector, {d});
    l.out_norm_b = bind(p + "norm_out.bias", Set::vector, {d});
    if (hp.use_bias) {
        l.ff1_linear1_b = bind(p + "ff1.linear1.bias", Set::vector, {f});
        l.ff1_linear2_b = bind(p + "ff1.linear2.bias", Set::vector, {d});
        l.q_b = bind(p + "attn.linear_q.bias", Set::vector, {d});
        l.k_b = bind(p + "attn.linear_k.bias", Set::vector, {d});
        l.v_b = bind(p + "attn.linear_v.bias", Set::vector, {d});
        l.out_b = bind(p + "attn.linear_out.bias", Set::vector, {d});
        l.pw1_b = bind(p + "conv.pointwise1.bias", Set::vector, {2 * d});
        l.dw_b = bind(p + "conv.depthwise.bias", Set::vector, {d});
        l.pw2_b = bind(p + "conv.pointwise2.bias", Set::vector, {d});
        l.ff2_linear1_b = bind(p + "ff2.linear1.bias", Set::vector, {f});
        l.ff2_linear2_b = bind(p + "ff2.linear2.bias", Set::vector, {d});
    }
}

} // namespace

murmex_status bind_tensors(ggml_context * tensors, ModelHParams & hp, ParakeetWeights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    Binder bind{tensors};
    const int64_t c = hp.subsampling_channels;
    const int64_t d = hp.d_model;
    auto & pre = w.encoder.pre_encode;
    pre.conv0_w = bind("enc.pre_encode.conv.0.weight", Set::conv, {3, 3, 1, c});
    pre.conv0_b = bind("enc.pre_encode.conv.0.bias", Set::vector, {c});
    pre.conv2_w = bind("enc.pre_encode.conv.2.weight", Set::conv, {3, 3, 1, c});
    pre.conv2_b = bind("enc.pre_encode.conv.2.bias", Set::vector, {c});
    pre.conv3_w = bind("enc.pre_encode.conv.3.weight", Set::conv, {1, 1, c, c});
    pre.conv3_b = bind("enc.pre_encode.conv.3.bias", Set::vector, {c});
    pre.conv5_w = bind("enc.pre_encode.conv.5.weight", Set::conv, {3, 3, 1, c});
    pre.conv5_b = bind("enc.pre_encode.conv.5.bias", Set::vector, {c});
    pre.conv6_w = bind("enc.pre_encode.conv.6.weight", Set::conv, {1, 1, c, c});
    pre.conv6_b = bind("enc.pre_encode.conv.6.bias", Set::vector, {c});
    pre.out_w = bind("enc.pre_encode.out.weight", Set::matrix, {c * subsampled_mel_bands(hp), d});
    pre.out_b = bind("enc.pre_encode.out.bias", Set::vector, {d});

    w.encoder.layers.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
    w.batch_norms.assign(static_cast<size_t>(hp.n_layers), BatchNormTensors{});
    for (int i = 0; i < hp.n_layers && bind.ok; ++i) {
        bind_block(bind, hp, i, w.encoder.layers[static_cast<size_t>(i)],
                   w.batch_norms[static_cast<size_t>(i)]);
    }
    if (!bind.ok) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    if (hp.head_kind == head_ctc) {
        ggml_tensor * probe = ggml_get_tensor(tensors, "head.ctc.weight");
        if (probe == nullptr) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        }
        const int64_t v1 = probe->ne[2];
        if (v1 <= 1) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                            "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                            static_cast<long long>(v1));
        }
        w.ctc_w = bind("head.ctc.weight", Set::matrix, {1, d, v1});
        w.ctc_b = bind("head.ctc.bias", Set::vector, {v1});
        hp.ctc_vocab = static_cast<int32_t>(v1);
    } else {
        const int64_t hpred = hp.predictor_hidden;
        const int64_t hj = hp.joint_hidden;
        w.pred_embed = bind("pred.embed.weight", Set::matrix, {hpred, hp.predictor_vocab});
        w.pred_layers.assign(static_cast<size_t>(hp.predictor_layers), PredictorLayerTensors{});
        for (int l = 0; l < hp.predictor_layers; ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            auto & layer = w.pred_layers[static_cast<size_t>(l)];
            layer.wx = bind(p + "Wx", Set::matrix, {hpred, 4 * hpred});
            layer.wh = bind(p + "Wh", Set::matrix, {hpred, 4 * hpred});
            layer.bias = bind(p + "bias", Set::vector, {4 * hpred});
        }
        w.joint_enc_w = bind("joint.enc.weight", Set::matrix, {d, hj});
        w.joint_enc_b = bind("joint.enc.bias", Set::vector, {hj});
        w.joint_pred_w = bind("joint.pred.weight", Set::matrix, {hpred, hj});
        w.joint_pred_b = bind("joint.pred.bias", Set::vector, {hj});
        const int64_t n_out = static_cast<int64_t>(hp.predictor_vocab) + hp.joint_extra_outputs;
        w.joint_out_w = bind("joint.out.weight", Set::matrix, {hj, n_out});
        w.joint_out_b = bind("joint.out.bias", Set::vector, {n_out});
    }

    if (hp.has_prompt) {
        const int64_t hq = hp.prompt_hidden;
        w.encoder.prompt_w1 = bind("prompt.mlp.0.weight", Set::matrix, {d + hp.num_prompts, hq});
        w.encoder.prompt_b1 = bind("prompt.mlp.0.bias", Set::vector, {hq});
        w.encoder.prompt_w2 = bind("prompt.mlp.2.weight", Set::matrix, {hq, d});
        w.encoder.prompt_b2 = bind("prompt.mlp.2.bias", Set::vector, {d});
    }

    if (hp.has_speaker_kernel) {
        for (const int32_t layer : hp.spk_kernel_layers) {
            for (const bool background : {false, true}) {
                if (background && !hp.add_bg_spk_kernel) {
                    continue;
                }
                const std::string p = std::string(background ? "enc.bg_spk_kernel." : "enc.spk_kernel.") +
                                      std::to_string(layer) + ".";
                SpeakerKernel k;
                k.layer = layer;
                k.background = background;
                k.w1 = bind(p + "0.weight", Set::matrix, {d, d});
                k.b1 = bind(p + "0.bias", Set::vector, {d});
                k.w2 = bind(p + "3.weight", Set::matrix, {d, d});
                k.b2 = bind(p + "3.bias", Set::vector, {d});
                w.encoder.speaker_kernels.push_back(k);
            }
        }
    }

    if (hp.has_vad_head) {
        const int64_t hv = hp.vad_hidden;
        w.vad_proj_w = bind("vad.proj.weight", Set::conv, {1, d, hv});
        w.vad_proj_b = bind("vad.proj.bias", Set::vector, {hv});
        w.vad_ctx_w = bind("vad.ctx.weight", Set::conv, {hp.vad_context_kernel, hv, hv});
        w.vad_ctx_b = bind("vad.ctx.bias", Set::vector, {hv});
        w.vad_out_w = bind("vad.out.weight", Set::conv, {1, hv, 1});
        w.vad_out_b = bind("vad.out.bias", Set::vector, {1});
    }
    return bind.ok ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace murmex::parakeet
