#pragma once

// Handles of every Qwen3-ASR tensor, bound once at load from the weights context.

#include "arch/qwen3_asr/hparams.h"
#include "blocks/causal_lm_layer.h"

#include <ggml.h>

#include <vector>

namespace murmex::qwen3_asr {

struct EncoderLayer {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

using DecoderLayer = causal_lm::LayerTensors;

struct QwenAsrWeights {
    ggml_tensor * conv_w[3] = {};
    ggml_tensor * conv_b[3] = {};
    ggml_tensor * conv_out_w = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    ggml_tensor * proj1_w = nullptr;
    ggml_tensor * proj1_b = nullptr;
    ggml_tensor * proj2_w = nullptr;
    ggml_tensor * proj2_b = nullptr;
    ggml_tensor * token_embd = nullptr; // also the tied output head
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor * output_norm = nullptr;
};

// Mel bins left after the three stride-2 convolutions: m -> (m + 1) / 2, three times.
int64_t bins_after_convolutions(int64_t mels);

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0.
murmex_status bind_tensors(ggml_context * tensors, const QwenAsrHParams & hp, QwenAsrWeights & w);

} // namespace murmex::qwen3_asr
