#pragma once

// Handles of every Canary-Qwen tensor, bound once at load from the weights context.

#include "arch/canary_qwen/hparams.h"
#include "blocks/causal_lm_layer.h"
#include "blocks/conformer_weights.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::canary_qwen {

using BatchNormTensors = conformer::BatchNormTensors;

using DecoderLayerWeights = causal_lm::LayerTensors;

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
