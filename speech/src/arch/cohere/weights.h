#pragma once

// Handles of every Cohere tensor, bound once at load from the weights context.

#include "arch/cohere/hparams.h"
#include "blocks/conformer.h"

#include <ggml.h>

#include <vector>

namespace murmex::cohere {

// The convolution module's BatchNorm as stored; the load folds it into the block's scale and shift.
struct BatchNormTensors {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * running_mean = nullptr;
    ggml_tensor * running_var = nullptr;
};

struct DecoderLayerWeights {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_ff_w = nullptr;
    ggml_tensor * norm_ff_b = nullptr;
    ggml_tensor * ff_in_w = nullptr;
    ggml_tensor * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr;
    ggml_tensor * ff_out_b = nullptr;
};

struct Weights {
    conformer::PreEncodeWeights pre_encode; // the ten convolution handles, then the output weight and bias
    std::vector<ConformerLayerWeights> enc_blocks;
    std::vector<BatchNormTensors> batch_norms; // one per encoder block
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_b = nullptr;
    ggml_tensor * token_embed = nullptr; // also the output projection
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor * embed_norm_w = nullptr;
    ggml_tensor * embed_norm_b = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
    ggml_tensor * final_norm_w = nullptr;
    ggml_tensor * final_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0. With hp.vocab_size set,
// the token embedding must have exactly that many rows.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w);

} // namespace murmex::cohere
