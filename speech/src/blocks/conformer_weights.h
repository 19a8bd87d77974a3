#pragma once

// The FastConformer encoder tensors as NeMo-style files store them ("enc.pre_encode.*", "enc.blocks.N.*"):
// binding the subsampling front and the full-bias block, and folding each block's stored BatchNorm.

#include "blocks/conformer.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

namespace murmex::conformer {

// The convolution module's BatchNorm as stored; the load folds it into the block's scale and shift.
struct BatchNormTensors {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * running_mean = nullptr;
    ggml_tensor * running_var = nullptr;
};

// The sizes the encoder tensors' shapes are checked against.
struct EncoderSizes {
    int64_t channels = 0; // subsampling convolution channels
    int64_t sub_out = 0;  // channels times the subsampled mel bands
    int64_t d_model = 0;
    int64_t d_ff = 0;
    int64_t n_heads = 0; // at least 1 for a block
    int64_t kernel = 0;  // depthwise convolution width
};

// The twelve subsampling tensors; false after a message naming `tag` at the first missing or mismatched one.
bool bind_pre_encode(ggml_context * weights, const EncoderSizes & sizes, PreEncodeWeights & pre,
                     const char * tag);

// Block `i` with every bias and a BatchNorm convolution norm; false as for the front.
bool bind_block(ggml_context * weights, const EncoderSizes & sizes, int i, ConformerLayerWeights & layer,
                BatchNormTensors & norm, const char * tag);

// The front and `n_layers` such blocks, `layers` and `norms` sized to match; false as for the front.
bool bind_encoder(ggml_context * weights, const EncoderSizes & sizes, int n_layers, PreEncodeWeights & pre,
                  std::vector<ConformerLayerWeights> & layers, std::vector<BatchNormTensors> & norms,
                  const char * tag);

// Sets each layer's bn_scale and bn_shift (d F32 values) from its stored BatchNorm, in a new context and
// buffer on `backend` that the caller keeps and frees with the model. Nothing without layers;
// `read_error` when a stored vector is not F32; out of memory when the context or buffer cannot be had.
murmex_status fold_batch_norms(std::span<ConformerLayerWeights> layers,
                               std::span<const BatchNormTensors> norms, int64_t d, ggml_backend_t backend,
                               ggml_context *& ctx, ggml_backend_buffer_t & buffer, murmex_status read_error);

} // namespace murmex::conformer
