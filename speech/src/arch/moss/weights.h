#pragma once

// Handles of every MOSS tensor, bound once at load from the weights context (not owned).

#include "arch/moss/hparams.h"
#include "blocks/audio_encoder_block.h"
#include "blocks/causal_lm_layer.h"

#include <ggml.h>

#include <vector>

namespace murmex::moss {

using EncoderBlockWeights = audio_encoder::BlockTensors;

using DecoderLayerWeights = causal_lm::LayerTensors;

struct MossWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * final_norm_w = nullptr;
    ggml_tensor * final_norm_b = nullptr;
    std::vector<EncoderBlockWeights> enc_blocks;
    ggml_tensor * adaptor_fc1_w = nullptr;
    ggml_tensor * adaptor_fc1_b = nullptr;
    ggml_tensor * adaptor_fc2_w = nullptr;
    ggml_tensor * adaptor_fc2_b = nullptr;
    ggml_tensor * adaptor_norm_w = nullptr;
    ggml_tensor * adaptor_norm_b = nullptr;
    ggml_tensor * token_embd = nullptr; // also the head (tied)
    std::vector<DecoderLayerWeights> dec_layers;
    ggml_tensor * output_norm = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, else 0.
murmex_status bind_tensors(ggml_context * tensors, const MossHParams & hp, MossWeights & w);

} // namespace murmex::moss
