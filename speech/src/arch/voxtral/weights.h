#pragma once

// Handles of every Voxtral tensor, bound once at load from the weights context (not owned).

#include "arch/voxtral/hparams.h"
#include "blocks/audio_encoder_block.h"
#include "blocks/causal_lm_layer.h"

#include <ggml.h>

#include <vector>

namespace murmex::voxtral {

using EncoderLayerWeights = audio_encoder::BlockTensors;

using DecoderLayerWeights = causal_lm::LayerTensors;

struct Weights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    std::vector<EncoderLayerWeights> enc_layers;
    ggml_tensor * proj_1 = nullptr;
    ggml_tensor * proj_2 = nullptr;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * output = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
    ggml_tensor * output_norm = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0.
murmex_status bind_weights(ggml_context * tensors, const HParams & hp, Weights & w);

} // namespace murmex::voxtral
