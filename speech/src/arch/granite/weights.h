#pragma once

// Handles of every Granite Speech tensor, bound once at load from the weights context.

#include "arch/granite/hparams.h"
#include "blocks/causal_lm_layer.h"
#include "blocks/granite_conformer.h"

#include <ggml.h>

#include <vector>

namespace murmex::granite {

using EncoderBlockWeights = granite_conformer::BlockWeights;

struct QFormerBlockWeights {
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;
    ggml_tensor * ffn_down_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
};

// The language-model decoder's layers are the shared decoder-only layers (no per-head q/k norms).
using DecoderLayerWeights = causal_lm::LayerTensors;

struct Weights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;
    ggml_tensor * ctc_bypass_b = nullptr;
    std::vector<EncoderBlockWeights> encoder;
    ggml_tensor * query = nullptr; // [Q, 3, 1]
    ggml_tensor * proj_linear_w = nullptr;
    ggml_tensor * proj_linear_b = nullptr;
    ggml_tensor * qformer_norm_w = nullptr;
    ggml_tensor * qformer_norm_b = nullptr;
    std::vector<QFormerBlockWeights> qformer;
    ggml_tensor * token_embd = nullptr;
    std::vector<DecoderLayerWeights> decoder;
    ggml_tensor * output_norm = nullptr;
    ggml_tensor * output = nullptr; // the token embedding when tied
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w);

} // namespace murmex::granite
