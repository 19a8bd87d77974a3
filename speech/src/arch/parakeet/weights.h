#pragma once

// Handles of every Parakeet tensor, bound once at load from the weights context.

#include "arch/parakeet/hparams.h"
#include "blocks/conformer_weights.h"
#include "blocks/fastconformer_encoder.h"

#include <ggml.h>

#include <vector>

namespace murmex::parakeet {

struct PredictorLayerTensors {
    ggml_tensor * wx = nullptr;
    ggml_tensor * wh = nullptr;
    ggml_tensor * bias = nullptr;
};

using BatchNormTensors = conformer::BatchNormTensors;

struct ParakeetWeights {
    // Pre-encode, blocks, prompt network and speaker kernels in the form the encoder graph reads.
    EncoderWeights encoder;
    std::vector<BatchNormTensors> batch_norms; // one per block; empty handles with layer_norm
    ggml_tensor * pred_embed = nullptr;
    std::vector<PredictorLayerTensors> pred_layers;
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr;
    ggml_tensor * joint_out_b = nullptr;
    ggml_tensor * ctc_w = nullptr;
    ggml_tensor * ctc_b = nullptr;
    ggml_tensor * vad_proj_w = nullptr;
    ggml_tensor * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr;
    ggml_tensor * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr;
    ggml_tensor * vad_out_b = nullptr;
};

// 1 without a tensor set, 4 at the first missing or mismatched tensor, 0 when all are bound. Sets
// hp.ctc_vocab for CTC heads.
murmex_status bind_tensors(ggml_context * tensors, ModelHParams & hp, ParakeetWeights & w);

} // namespace murmex::parakeet
