#pragma once

// The tensors of one pre-norm block of a Whisper-style audio encoder (biased projections but the key, a
// GELU feed-forward) and their binding from "enc.blocks.<layer>.*".

#include "core/bind_table.h"

#include <ggml.h>

namespace murmex::audio_encoder {

// The 15 handles of one encoder block, in binding order.
struct BlockTensors {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr; // no key bias
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

// `dims` names the encoder width "e" and the feed-forward width "f"; false after the message
// `bind_table` writes.
bool bind_block(ggml_context * weights, const Dims & dims, int layer, BlockTensors & b, const char * tag);

} // namespace murmex::audio_encoder
