#pragma once

// FastConformer graph blocks: macaron feed-forward, convolution module, relative-position self-attention
// (full, limited, chunked and windowed-chunk forms), the whole block and the 8x subsampling front.

#include <ggml.h>

#include <cstdint>

namespace murmex {

struct ConformerLayerWeights {
    ggml_tensor * ff1_norm_w = nullptr;
    ggml_tensor * ff1_norm_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr;
    ggml_tensor * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr;
    ggml_tensor * ff1_linear2_b = nullptr;
    ggml_tensor * attn_norm_w = nullptr;
    ggml_tensor * attn_norm_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr; // [dk, H]
    ggml_tensor * pos_bias_v = nullptr; // [dk, H]
    ggml_tensor * conv_norm_w = nullptr;
    ggml_tensor * conv_norm_b = nullptr;
    ggml_tensor * pw1_w = nullptr; // [1, d, 2d]
    ggml_tensor * pw1_b = nullptr;
    ggml_tensor * dw_w = nullptr; // [K, 1, d]
    ggml_tensor * dw_b = nullptr;
    ggml_tensor * pw2_w = nullptr; // [1, d, d]
    ggml_tensor * pw2_b = nullptr;
    ggml_tensor * bn_scale = nullptr;
    ggml_tensor * bn_shift = nullptr;
    // The depthwise convolution with the batch norm folded in, made at load when both are known: the taps
    // times the norm's scale, laid out [d, K] with the channel innermost (F32), and dw_b times the scale
    // plus the norm's shift [d].
    ggml_tensor * dw_taps_bn = nullptr;
    ggml_tensor * dw_shift_bn = nullptr;
    ggml_tensor * conv_ln_w = nullptr;
    ggml_tensor * conv_ln_b = nullptr;
    ggml_tensor * ff2_norm_w = nullptr;
    ggml_tensor * ff2_norm_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;
    ggml_tensor * ff2_linear2_b = nullptr;
    ggml_tensor * out_norm_w = nullptr;
    ggml_tensor * out_norm_b = nullptr;
};

namespace conformer {

// Flash K/V types: keep F32, cast to F16, or F16 unless the key projection weight is F32.
inline constexpr int32_t flash_kv_f32 = 0;
inline constexpr int32_t flash_kv_f16 = 1;
inline constexpr int32_t flash_kv_auto = 43;

// The seven switch bytes in the order the encoder graph builder computes them.
struct SwitchBytes {
    uint8_t direct_pw_conv = 0;
    uint8_t direct_conv0 = 0;
    uint8_t direct_dw_conv = 0;
    uint8_t direct_dw_pre_encode = 0;
    uint8_t causal = 0;
    uint8_t kestrel_s2 = 0;
    uint8_t kestrel_s3 = 0;
};

struct BlockConfig {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = flash_kv_f32;
    uint8_t flash = 0;
    SwitchBytes switches;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    int32_t chunk_mask_in_use = 0;
    uint8_t windowed_chunks = 0;
    ggml_tensor * chunk_mask = nullptr;
    ggml_tensor * attn_pad_mask = nullptr;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    ggml_tensor * conv_pad_mask = nullptr;
    int32_t conv_norm_is_layer_norm = 0;
    // Streaming hooks, all null offline.
    ggml_tensor * attn_cache = nullptr;
    ggml_tensor * attn_cache_out = nullptr;
    ggml_tensor * conv_cache = nullptr;
    ggml_tensor * conv_cache_out = nullptr;
    ggml_tensor * k_cache = nullptr;
    ggml_tensor * v_cache = nullptr;
    ggml_tensor * k_cache_out = nullptr;
    ggml_tensor * v_cache_out = nullptr;
    ggml_tensor * pos_projected = nullptr;
    // The factor pos_projected carries already (see positions_scale).
    float pos_projected_scale = 1.0f;
    ggml_cgraph * side_graph = nullptr;
    // The relative-position input with zero columns up to a multiple of four (`pad_positions`), shared by
    // all blocks of a graph; null, each block pads its own projection.
    ggml_tensor * pos_padded = nullptr;
};

struct PreEncodeWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
};

// Input tensors [1, T_stage, 1, B] that pre_encode creates and the caller fills (1 keep, 0 zero).
struct PreEncodeMasks {
    ggml_tensor * valid_s1 = nullptr;
    ggml_tensor * valid_s2 = nullptr;
    ggml_tensor * valid_s3 = nullptr;
    ggml_tensor * extent_s2 = nullptr;
    ggml_tensor * extent_s3 = nullptr;
};

// pos [d, P] with zero columns up to a multiple of four, or pos itself when P is one already. The
// full-attention product wants its rows in fours; the projection of a zero column is a zero column, so
// padding the input once per graph replaces a pad of every block's projection.
ggml_tensor * pad_positions(ggml_context * ctx, ggml_tensor * pos);

// The factor by which the block's attention scales its projected positions before the scores: the full
// attention with F16 keys and values hands them to the flash kernel pre-scaled, every other form reads them
// as they are (1).
float positions_scale(const BlockConfig & cfg, const ConformerLayerWeights & w, bool rectangular = false);

using NamingCallback = void (*)(void * user, const char * step, ggml_tensor * t, ggml_context * ctx);

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2);

// x is the normalised input [d, T, B]; the caller adds the residual.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerLayerWeights & w,
                          const BlockConfig & cfg);

// Null after a message on a geometry fault.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos,
                           const ConformerLayerWeights & w, const BlockConfig & cfg, ggml_tensor * x_q,
                           ggml_tensor * k_pre, ggml_tensor * v_pre);

ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const ConformerLayerWeights & w,
                    const BlockConfig & cfg, NamingCallback naming, void * naming_user);

// mel [T, n_mels, 1, B] -> [d_model, T', B], or null after a message.
ggml_tensor * pre_encode(ggml_context * ctx, const PreEncodeWeights & w, ggml_tensor * mel,
                         const SwitchBytes & sw, const char * prefix, const char * model_name,
                         PreEncodeMasks * masks);

} // namespace conformer
} // namespace murmex
