#pragma once

// The MedASR encoder graph: log-mel features of one utterance, or of a batch padded to one length, to CTC
// logits for every encoder frame.

#include "arch/medasr/medasr.h"

#include <ggml.h>

#include <vector>

namespace murmex::medasr {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;        // [num_mels, T, 1, B]
    ggml_tensor * positions = nullptr;     // I32 [T_enc]
    ggml_tensor * attn_pad_mask = nullptr; // [T_enc, 1, 1, B], padded batches only
    ggml_tensor * conv_pad_mask = nullptr; // [T_enc, 1, B, 1], padded batches only
    std::vector<ggml_tensor *> bn_scale;
    std::vector<ggml_tensor *> bn_shift;
    ggml_tensor * subsampling_out = nullptr;
    std::vector<ggml_tensor *> block_stages; // block 0: post_ff1, post_attn, post_conv, post_ff2
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * logits_raw = nullptr; // [V, T_enc, B]
    ggml_tensor * logits = nullptr;     // [T_enc, V, B]
    ggml_cgraph * graph = nullptr;
};

// Frames out of an unpadded convolution of kernel `kernel` and stride `stride` over `n` frames.
int32_t conv_out_frames(int32_t n, int32_t kernel, int32_t stride);
// The encoder frames of `mel_frames` feature frames.
int32_t encoder_frames(const HParams & hp, int32_t mel_frames);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 int32_t mel_frames, const char * backend_name, int32_t batch,
                                 bool lengths_differ);

} // namespace murmex::medasr
