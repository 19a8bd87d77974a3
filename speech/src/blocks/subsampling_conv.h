#pragma once

// The stride-2 3x3 convolutions of the FastConformer's subsampling front, channels last, as CPU operations
// that write each output once: the single-channel first convolution with its bias, ReLU and time mask fused
// into the depthwise convolution after it (the first convolution's output, the front's largest tensor, only
// ever lives as three rows per thread), and the depthwise convolution with its bias.

#include <ggml.h>

#include <cstdint>

namespace murmex::conformer {

// Zero padding of every stride-2 convolution: 1 on both sides, or, causal, 2 in front and 1 behind.
struct FrontPadding {
    int front;
    int back;
};
inline constexpr FrontPadding symmetric_padding{1, 1};
inline constexpr FrontPadding causal_padding{2, 1};

// The output length of one such convolution over `in` positions.
inline int64_t front_out_size(int64_t in, const FrontPadding & p) {
    return (in + p.front + p.back - 3) / 2 + 1;
}

// x [W, H, 1, B] (frequency, time) F32; kernels [3, 3, 1, C]; biases [C] or null; mask_s1 [1, H1, 1, B] or
// null, multiplied into the first convolution's rows after its ReLU. Gives
// depthwise(mask_s1 * relu(conv0(x) + conv0_b)) + conv2_b as [C, W2, H2, B].
ggml_tensor * first_convs_s2(ggml_context * ctx, ggml_tensor * x, ggml_tensor * conv0_w,
                             ggml_tensor * conv0_b, ggml_tensor * conv2_w, ggml_tensor * conv2_b,
                             ggml_tensor * mask_s1, const FrontPadding & padding);

// Depthwise convolution of x [C, W, H, B] (F32, rows of C contiguous) with kernel [3, 3, 1, C] and bias [C]
// or null: [C, W', H', B].
ggml_tensor * depthwise_s2(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias,
                           const FrontPadding & padding);

} // namespace murmex::conformer
