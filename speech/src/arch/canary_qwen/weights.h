#pragma once

// Handles of every Canary-Qwen tensor, bound once at load from the weights context.

#include "arch/canary_qwen/hparams.h"
#include "blocks/conformer_weights.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::canary_qwen {

using BatchNormTensors = conformer::BatchNormTensors;

struct DecoderLayerWeights {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * q_norm = nullptr;
    ggml_tensor * k_norm = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * gate_up = nullptr; // packed at load: gate rows then up rows
    ggml_tensor * down = nullptr;
};

struct Weights {
    // Pre-encode and blocks in the form the shared encoder graph reads.
    parakeet::EncoderWeights encoder;
    std::vector<BatchNormTensors> batch_norms; // one per block
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_b = nullptr;
    ggml_tensor * token_embd = nullptr; // also the output head
    std::vector<DecoderLayerWeights> layers;
    ggml_tensor * output_norm = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w);

} // namespace murmex::canary_qwen
