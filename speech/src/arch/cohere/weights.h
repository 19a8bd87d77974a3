#pragma once

// Handles of every Cohere tensor, bound once at load from the weights context.

#include "arch/cohere/hparams.h"
#include "blocks/conformer_weights.h"
#include "blocks/encdec_decoder.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::cohere {

using BatchNormTensors = conformer::BatchNormTensors;

// The 26 handles of one decoder layer, in binding order.
using DecoderLayerWeights = encdec::LayerWeights;

struct Weights {
    // The ten pre-encoder convolution handles with the output weight and bias, and the encoder blocks.
    parakeet::EncoderWeights encoder;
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

// The matrices the CPU back end may keep repacked, read only as the first operand of a product with F32
// input: the encoder's, the projection and every decoder layer's, less the token steps' F16 ones (the head
// is the token table, which is also looked up).
std::vector<ggml_tensor *> product_weights(const Weights & w);

} // namespace murmex::cohere
