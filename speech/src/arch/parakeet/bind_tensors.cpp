/*
 * Connects the tensors of a loaded weights context to the pointers in ParakeetWeights, checking
 * each against a shape spelled with named sizes. The hyperparameters give those sizes and also
 * decide which optional parts are looked up. Binding goes from the pre-encoder through the encoder
 * layers to either a CTC head or a predictor with joint network, then to the prompt, speaker
 * kernel and VAD parts. Sizes are added to one shared table just before the group that needs them.
 * The first failure ends the work with an error status, so the weights are usable only after an
 * OK.
 */
#include "arch/parakeet/weights.h"

#include "core/bind_table.h"
#include "core/log.h"

#include <string>

namespace murmex::parakeet {
namespace {

// One-letter kinds keep each table row on a single line.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;

// Binds layer i, whose number goes into the "%d" of each name. It returns false at the first table
// that fails, with the pointers of earlier tables already set. The bias vectors come last, as they
// exist only for some models.
bool bind_block(ggml_context * ctx, const Dims & dims, const ModelHParams & hp, int i,
                ConformerLayerWeights & l, BatchNormTensors & bn) {
    // The same two vectors are the BatchNorm affine or the LayerNorm parameters.
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    if (!bind_table(ctx, dims,
                    {
                        {"enc.blocks.%d.norm_ff1.weight", V, {"d"}, &l.ff1_norm_w},
                        {"enc.blocks.%d.norm_ff1.bias", V, {"d"}, &l.ff1_norm_b},
                        {"enc.blocks.%d.ff1.linear1.weight", M, {"d", "ff"}, &l.ff1_linear1_w},
                        {"enc.blocks.%d.ff1.linear2.weight", M, {"ff", "d"}, &l.ff1_linear2_w},
                        {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.attn_norm_w},
                        {"enc.blocks.%d.norm_attn.bias", V, {"d"}, &l.attn_norm_b},
                        {"enc.blocks.%d.attn.linear_q.weight", M, {"d", "d"}, &l.q_w},
                        {"enc.blocks.%d.attn.linear_k.weight", M, {"d", "d"}, &l.k_w},
                        {"enc.blocks.%d.attn.linear_v.weight", M, {"d", "d"}, &l.v_w},
                        {"enc.blocks.%d.attn.linear_out.weight", M, {"d", "d"}, &l.out_w},
                        {"enc.blocks.%d.attn.linear_pos.weight", M, {"d", "d"}, &l.pos_w},
                        {"enc.blocks.%d.attn.pos_bias_u", V, {"head_dim", "heads"}, &l.pos_bias_u},
                        {"enc.blocks.%d.attn.pos_bias_v", V, {"head_dim", "heads"}, &l.pos_bias_v},
                        {"enc.blocks.%d.norm_conv.weight", V, {"d"}, &l.conv_norm_w},
                        {"enc.blocks.%d.norm_conv.bias", V, {"d"}, &l.conv_norm_b},
                        {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "d", "2d"}, &l.pw1_w},
                        {"enc.blocks.%d.conv.depthwise.weight", C, {"kernel", "1", "d"}, &l.dw_w},
                        {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "d", "d"}, &l.pw2_w},
                        {"enc.blocks.%d.conv.bn.weight", V, {"d"}, &norm_w},
                        {"enc.blocks.%d.conv.bn.bias", V, {"d"}, &norm_b},
                    },
                    "parakeet", i)) {
        return false;
    }
    // The names and shapes are the same for both kinds of norm, so the pair is bound to locals
    // first and handed on here. Only BatchNorm has running statistics to bind; with LayerNorm, bn
    // stays as the caller initialized it.
    if (hp.conv_norm_type == conv_norm_layer) {
        l.conv_ln_w = norm_w;
        l.conv_ln_b = norm_b;
    } else {
        bn.weight = norm_w;
        bn.bias = norm_b;
        if (!bind_table(ctx, dims,
                        {
                            {"enc.blocks.%d.conv.bn.running_mean", V, {"d"}, &bn.running_mean},
                            {"enc.blocks.%d.conv.bn.running_var", V, {"d"}, &bn.running_var},
                        },
                        "parakeet", i)) {
            return false;
        }
    }
    // Mirrors the first feed-forward part: linear1 widens d to ff and linear2 brings it back to d.
    if (!bind_table(ctx, dims,
                    {
                        {"enc.blocks.%d.norm_ff2.weight", V, {"d"}, &l.ff2_norm_w},
                        {"enc.blocks.%d.norm_ff2.bias", V, {"d"}, &l.ff2_norm_b},
                        {"enc.blocks.%d.ff2.linear1.weight", M, {"d", "ff"}, &l.ff2_linear1_w},
                        {"enc.blocks.%d.ff2.linear2.weight", M, {"ff", "d"}, &l.ff2_linear2_w},
                        {"enc.blocks.%d.norm_out.weight", V, {"d"}, &l.out_norm_w},
                        {"enc.blocks.%d.norm_out.bias", V, {"d"}, &l.out_norm_b},
                    },
                    "parakeet", i)) {
        return false;
    }
    // Without biases the pointers below keep their initial values, so graph code has to go by the
    // same flag or test them.
    if (!hp.use_bias) {
        return true;
    }
    // Each bias is as long as its layer's output, for example ff for linear1 and 2d for
    // pointwise1, whose weight has 2d output channels.
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"ff"}, &l.ff1_linear1_b},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"d"}, &l.ff1_linear2_b},
                          {"enc.blocks.%d.attn.linear_q.bias", V, {"d"}, &l.q_b},
                          {"enc.blocks.%d.attn.linear_k.bias", V, {"d"}, &l.k_b},
                          {"enc.blocks.%d.attn.linear_v.bias", V, {"d"}, &l.v_b},
                          {"enc.blocks.%d.attn.linear_out.bias", V, {"d"}, &l.out_b},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2d"}, &l.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.bias", V, {"d"}, &l.dw_b},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"d"}, &l.pw2_b},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"ff"}, &l.ff2_linear1_b},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"d"}, &l.ff2_linear2_b},
                      },
                      "parakeet", i);
}

} // namespace

// A null context is an invalid argument; a tensor that cannot be bound is a load error. hp is not
// const because the CTC branch writes ctc_vocab back into it. The other sizes must be filled in
// before the call.
murmex_status bind_tensors(ggml_context * tensors, ModelHParams & hp, ParakeetWeights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    const int64_t d = hp.d_model;
    // The shapes in the tables refer to these names. n_heads must be non-zero here, and the
    // division drops a remainder: d = 512 with 8 heads gives a head_dim of 64.
    Dims dims = {
        {"d", d},
        {"2d", 2 * d},
        {"ff", hp.d_ff},
        {"heads", hp.n_heads},
        {"head_dim", d / hp.n_heads},
        {"kernel", hp.conv_kernel},
    };
    // The channel count is widened to 64 bits before the multiplication, so the product is not
    // formed in 32 bits.
    const conformer::EncoderSizes sizes = {hp.subsampling_channels,
                                           int64_t{hp.subsampling_channels} * subsampled_mel_bands(hp),
                                           d,
                                           hp.d_ff,
                                           hp.n_heads,
                                           hp.conv_kernel};
    if (!conformer::bind_pre_encode(tensors, sizes, w.encoder.pre_encode, "parakeet")) {
        return fail;
    }

    // Both lists get their full size before the loop because bind_block takes references to their
    // elements. Growing them during the loop could move the elements. batch_norms has an entry for
    // each layer even with LayerNorm, so one index serves both lists.
    w.encoder.layers.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
    w.batch_norms.assign(static_cast<size_t>(hp.n_layers), BatchNormTensors{});
    for (int i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(tensors, dims, hp, i, w.encoder.layers[static_cast<size_t>(i)],
                        w.batch_norms[static_cast<size_t>(i)])) {
            return fail;
        }
    }

    if (hp.head_kind == head_ctc) {
        // The class count is taken from the weight itself, so this tensor is looked up before a
        // table can name its size.
        ggml_tensor * probe = ggml_get_tensor(tensors, "head.ctc.weight");
        if (probe == nullptr) {
            return log_fail(fail, "parakeet: missing tensor \"head.ctc.weight\"");
        }
        // The weight has shape {1, d, classes}, and ne follows the same order, so the classes are
        // the third entry.
        const int64_t v1 = probe->ne[2];
        // The count includes the blank, so a value of 1 would leave no real token to emit.
        if (v1 <= 1) {
            return log_fail(fail, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                            static_cast<long long>(v1));
        }
        // Must come before the table. The weight matches this size by construction, so the check
        // that matters for it is the d dimension, while the bias is held to the same class count.
        dims.set("classes", v1);
        if (!bind_table(tensors, dims,
                        {
                            {"head.ctc.weight", M, {"1", "d", "classes"}, &w.ctc_w},
                            {"head.ctc.bias", V, {"classes"}, &w.ctc_b},
                        },
                        "parakeet")) {
            return fail;
        }
        // Set only after both tensors are bound, and it counts the blank too.
        hp.ctc_vocab = static_cast<int32_t>(v1);
    } else {
        // These sizes describe the predictor and joint network and are needed by the three groups
        // of tables below. The factor 4 covers the four gate blocks of an LSTM, stored together in
        // one matrix. The outputs are the vocabulary plus the extra ones: 1025 and 5 would give
        // 1030.
        dims.set("pred", hp.predictor_hidden);
        dims.set("4pred", 4 * int64_t{hp.predictor_hidden});
        dims.set("vocab", hp.predictor_vocab);
        dims.set("joint", hp.joint_hidden);
        dims.set("outputs", int64_t{hp.predictor_vocab} + hp.joint_extra_outputs);
        if (!bind_table(tensors, dims, {{"pred.embed.weight", M, {"pred", "vocab"}, &w.pred_embed}},
                        "parakeet")) {
            return fail;
        }
        // Sized up front for the same reason as the encoder layers: the tables take addresses
        // inside the elements.
        w.pred_layers.assign(static_cast<size_t>(hp.predictor_layers), PredictorLayerTensors{});
        for (int l = 0; l < hp.predictor_layers; ++l) {
            auto & layer = w.pred_layers[static_cast<size_t>(l)];
            // Wx and Wh have the same shape because input and hidden state are both pred wide.
            // That is also the embedding width, so the layers can be stacked.
            if (!bind_table(tensors, dims,
                            {
                                {"pred.lstm.%d.Wx", M, {"pred", "4pred"}, &layer.wx},
                                {"pred.lstm.%d.Wh", M, {"pred", "4pred"}, &layer.wh},
                                {"pred.lstm.%d.bias", V, {"4pred"}, &layer.bias},
                            },
                            "parakeet", l)) {
                return fail;
            }
        }
        // Encoder and predictor are both projected to the joint width, which lets them be combined
        // before the output layer.
        if (!bind_table(tensors, dims,
                        {
                            {"joint.enc.weight", M, {"d", "joint"}, &w.joint_enc_w},
                            {"joint.enc.bias", V, {"joint"}, &w.joint_enc_b},
                            {"joint.pred.weight", M, {"pred", "joint"}, &w.joint_pred_w},
                            {"joint.pred.bias", V, {"joint"}, &w.joint_pred_b},
                            {"joint.out.weight", M, {"joint", "outputs"}, &w.joint_out_w},
                            {"joint.out.bias", V, {"outputs"}, &w.joint_out_b},
                        },
                        "parakeet")) {
            return fail;
        }
    }

    // The first layer takes d plus one input per prompt, so d = 1024 with 128 prompts needs 1152.
    // The second goes back to d, and its result has the width of an encoder frame again.
    if (hp.has_prompt) {
        dims.set("prompt_in", d + hp.num_prompts);
        dims.set("prompt_hidden", hp.prompt_hidden);
        if (!bind_table(tensors, dims,
                        {
                            {"prompt.mlp.0.weight", M, {"prompt_in", "prompt_hidden"}, &w.encoder.prompt_w1},
                            {"prompt.mlp.0.bias", V, {"prompt_hidden"}, &w.encoder.prompt_b1},
                            {"prompt.mlp.2.weight", M, {"prompt_hidden", "d"}, &w.encoder.prompt_w2},
                            {"prompt.mlp.2.bias", V, {"d"}, &w.encoder.prompt_b2},
                        },
                        "parakeet")) {
            return fail;
        }
    }

    if (hp.has_speaker_kernel) {
        // Each listed layer gives one kernel, followed directly by its background kernel when the
        // model has those. The layer number serves both as the "%d" of the names and as the stored
        // position.
        for (const int32_t layer : hp.spk_kernel_layers) {
            for (const bool background : {false, true}) {
                if (background && !hp.add_bg_spk_kernel) {
                    continue;
                }
                const std::string p = background ? "enc.bg_spk_kernel.%d." : "enc.spk_kernel.%d.";
                // Named strings, because the table holds only their c_str pointers, which must
                // stay valid until bind_table returns. The "%d" in the prefix is still unfilled at
                // this point.
                const std::string w1 = p + "0.weight", b1 = p + "0.bias", w2 = p + "3.weight",
                                  b2 = p + "3.bias";
                // Filled as a local and added only once all four tensors are bound, so the list
                // never holds a half-bound kernel. The list is appended to and not reset here, so
                // it should come in empty.
                SpeakerKernel k;
                k.layer = layer;
                k.background = background;
                if (!bind_table(tensors, dims,
                                {
                                    {w1.c_str(), M, {"d", "d"}, &k.w1},
                                    {b1.c_str(), V, {"d"}, &k.b1},
                                    {w2.c_str(), M, {"d", "d"}, &k.w2},
                                    {b2.c_str(), V, {"d"}, &k.b2},
                                },
                                "parakeet", layer)) {
                    return fail;
                }
                w.encoder.speaker_kernels.push_back(k);
            }
        }
    }

    if (hp.has_vad_head) {
        // The head maps d to vad channels with width 1, mixes vad_kernel neighbouring frames, then
        // reduces to a single channel per frame. Convolution shapes read {kernel, input, output}.
        dims.set("vad", hp.vad_hidden);
        dims.set("vad_kernel", hp.vad_context_kernel);
        if (!bind_table(tensors, dims,
                        {
                            {"vad.proj.weight", C, {"1", "d", "vad"}, &w.vad_proj_w},
                            {"vad.proj.bias", V, {"vad"}, &w.vad_proj_b},
                            {"vad.ctx.weight", C, {"vad_kernel", "vad", "vad"}, &w.vad_ctx_w},
                            {"vad.ctx.bias", V, {"vad"}, &w.vad_ctx_b},
                            {"vad.out.weight", C, {"1", "vad", "1"}, &w.vad_out_w},
                            {"vad.out.bias", V, {"1"}, &w.vad_out_b},
                        },
                        "parakeet")) {
            return fail;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
