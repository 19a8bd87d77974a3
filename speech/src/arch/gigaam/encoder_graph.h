#pragma once

// The GigaAM encoder graph: log-mel matrices of one utterance, or of a batch padded to one length, through
// two stride-2 convolutions and the rotary conformer blocks to "rnnt.encoded".

#include "arch/gigaam/gigaam.h"

#include <ggml.h>

#include <vector>

namespace murmex::gigaam {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;        // [T, num_mels, B]
    ggml_tensor * mask_s1 = nullptr;       // [ceil(T/2), 1, B], padded batches only
    ggml_tensor * mask_s2 = nullptr;       // [ceil(T/4), 1, B]
    ggml_tensor * attn_pad_mask = nullptr; // [T', 1, 1, B]
    ggml_tensor * conv_pad_mask = nullptr; // [T', 1, B, 1]
    ggml_tensor * positions = nullptr;     // I32 [T']
    ggml_tensor * subsample_out = nullptr; // [d, T', B]
    ggml_tensor * after_attn = nullptr;
    ggml_tensor * after_conv = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    int32_t mid_index = -1;
    int32_t last_index = -1;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * encoded = nullptr; // "rnnt.encoded" [d, T', B]
    ggml_tensor * output = nullptr;  // "enc.out" [T', d, B]
    ggml_cgraph * graph = nullptr;
};

// Flash attention on devices other than the CPU when no key mask is needed (and on the CPU under the
// test switch for device roads).
bool use_flash_attention(const char * backend_name, bool has_key_mask);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t mel_frames,
                                 const char * backend_name, int32_t batch, bool padded);

} // namespace murmex::gigaam
