#pragma once

// The conformer block of the Granite Speech encoders: its weight handles, its convolution module (with
// the stride-2 form that halves the frame rate) and the load-time folding of its batch norms.

#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::granite_conformer {

struct BlockWeights {
    ggml_tensor * norm_ff1_w = nullptr;
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_up_w = nullptr;
    ggml_tensor * ff1_up_b = nullptr;
    ggml_tensor * ff1_down_w = nullptr;
    ggml_tensor * ff1_down_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_kv_w = nullptr; // keys first, then values
    ggml_tensor * attn_out_w = nullptr;
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * rel_pos_emb = nullptr; // [D, 2P + 1]
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr; // [E, 2X] elements, any 2-D or [1, E, 2X] layout
    ggml_tensor * pw1_b = nullptr;
    ggml_tensor * dw_w = nullptr; // [K, 1, X]
    ggml_tensor * bn_w = nullptr;
    ggml_tensor * bn_b = nullptr;
    ggml_tensor * bn_mean = nullptr;
    ggml_tensor * bn_var = nullptr;
    ggml_tensor * pw2_w = nullptr; // [X, E] elements
    ggml_tensor * pw2_b = nullptr;
    ggml_tensor * bn_scale = nullptr; // folded at load
    ggml_tensor * bn_shift = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_up_w = nullptr;
    ggml_tensor * ff2_up_b = nullptr;
    ggml_tensor * ff2_down_w = nullptr;
    ggml_tensor * ff2_down_b = nullptr;
    ggml_tensor * norm_post_w = nullptr;
    ggml_tensor * norm_post_b = nullptr;
};

// x [E, T, B] -> [E, T', B]: layer norm, pointwise to 2X, GLU, the frame mask ([1, T, B], or null), a
// depthwise convolution of stride 1 or 2 with "same" padding (T' = ceil(T / stride)), the folded batch
// norm, SiLU and the pointwise back to E. The caller adds the residual. `direct` takes ggml's direct
// depthwise kernel, which needs no im2col buffer of K × X × T values.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockWeights & b, int64_t hidden,
                          int64_t inner, int32_t kernel, int32_t stride, ggml_tensor * frame_mask,
                          bool direct = false);

struct BlockShape {
    int64_t hidden = 0; // E
    int64_t inner = 0;  // X, the convolution module's width
    int32_t kernel = 0;
    int32_t heads = 0;
    int32_t head_dim = 0;
    int32_t context = 0; // attention block length C
    bool direct_depthwise = false;
};

// The results of a block's steps, for names and dumps; `out` is the block's output.
struct BlockStages {
    ggml_tensor * post_ff1 = nullptr;
    ggml_tensor * post_attn = nullptr;
    ggml_tensor * post_conv = nullptr;
    ggml_tensor * post_ff2 = nullptr;
    ggml_tensor * out = nullptr;
};

// One conformer block on x [E, length, B] cut into `blocks` attention blocks: feed-forward half step,
// Shaw block attention (zero_pad, block_mask and distances as shaw_block_attn takes them), convolution
// module of `stride` 1 or 2 (stride 2 averages the residual over frame pairs and keeps ⌊length / 2⌋
// frames), second half step, output norm. All stages null when the attention has no result.
BlockStages block(ggml_context * ctx, ggml_tensor * x, const BlockWeights & w, const BlockShape & shape,
                  ggml_tensor * zero_pad, ggml_tensor * block_mask, ggml_tensor * distances, int32_t blocks,
                  int32_t length, int32_t stride, ggml_tensor * frame_mask);

// Creates every block's bn_scale and bn_shift ([inner] F32) in a context and buffer of its own on
// `backend` and fills them with γ / √(σ² + 1e-5) and β − μ · scale. Messages begin with `tag`.
murmex_status fuse_batch_norm(std::vector<BlockWeights> & blocks, int64_t inner, ggml_backend_t backend,
                              ggml_context *& ctx, ggml_backend_buffer_t & buffer, const char * tag);

} // namespace murmex::granite_conformer
