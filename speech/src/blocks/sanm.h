#pragma once

// SANM encoder blocks: self-attention with an FSMN memory block, the feed-forward part, the two kinds of
// layer and the sinusoidal position table.

#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

namespace murmex::sanm {

struct LayerWeights {
    ggml_tensor * norm1_w = nullptr;
    ggml_tensor * norm1_b = nullptr;
    ggml_tensor * qkv_w = nullptr;
    ggml_tensor * qkv_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * fsmn_kernel = nullptr; // [K, 1, n_feat]
    ggml_tensor * norm2_w = nullptr;
    ggml_tensor * norm2_b = nullptr;
    ggml_tensor * ff_w1 = nullptr;
    ggml_tensor * ff_b1 = nullptr;
    ggml_tensor * ff_w2 = nullptr;
    ggml_tensor * ff_b2 = nullptr;
};

struct LayerConfig {
    int32_t n_heads = 0;
    int32_t n_feat = 0;
    int32_t fsmn_kernel_size = 0;
    ggml_tensor * attn_mask = nullptr; // additive, [T, T, 1, B]
    ggml_tensor * fsmn_mask = nullptr; // [1, T, B]
    uint8_t flash = 0;
};

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// values [n_feat, T, B] plus the depthwise convolution of the (masked) values.
ggml_tensor * fsmn_memory(ggml_context * ctx, ggml_tensor * values, ggml_tensor * kernel, int kernel_size,
                          ggml_tensor * mask);
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                             const LayerConfig & cfg);
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w);
ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                            const LayerConfig & cfg);
// The first layer: its input width differs, so the attention has no residual.
ggml_tensor * encoder_layer_first(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                                  const LayerConfig & cfg);

// Appends the product matrices of the first layer, then `layers`, then `tp_layers` to `out`: the tensors a
// family may keep repacked.
void append_product_weights(const LayerWeights & first, std::span<const LayerWeights> layers,
                            std::span<const LayerWeights> tp_layers, std::vector<ggml_tensor *> & out);

// Host table of count × width floats; row r holds position r + 1.
void sinusoidal_positions(float * out, int width, int count);

} // namespace murmex::sanm
