#pragma once

// Handles of every Canary tensor, bound once at load from the weights context.

#include "arch/canary/hparams.h"
#include "blocks/conformer_weights.h"
#include "blocks/encdec_decoder.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::canary {

using BatchNormTensors = conformer::BatchNormTensors;

using DecoderLayerWeights = encdec::LayerWeights;

struct Weights {
    // Pre-encode and blocks in the form the shared encoder graph reads.
    parakeet::EncoderWeights encoder;
    std::vector<BatchNormTensors> batch_norms; // one per block
    ggml_tensor * proj_w = nullptr;            // null unless encoder_decoder_proj
    ggml_tensor * proj_b = nullptr;
    ggml_tensor * token_embed = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor * embed_norm_w = nullptr;
    ggml_tensor * embed_norm_b = nullptr;
    std::vector<DecoderLayerWeights> layers;
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * head_w = nullptr;
    ggml_tensor * head_b = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, 0 when all are bound.
murmex_status bind_tensors(ggml_context * tensors, const HParams & hp, Weights & w);

// The matrices the CPU back end may keep repacked, read only as the first operand of a product with F32
// input: the encoder's, the projection, every decoder layer's and the head, less the token steps' F16 ones.
std::vector<ggml_tensor *> product_weights(const Weights & w);

} // namespace murmex::canary
