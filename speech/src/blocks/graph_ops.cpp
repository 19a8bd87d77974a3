/*
 * Adds the ggml nodes for products, norms and convolutions that larger blocks are assembled from.
 * Except for the direct depthwise form, a convolution here unfolds its input with im2col into one
 * column per output position, multiplies the columns by the flattened kernel through mul_mat_f32,
 * and reshapes the product. Output sizes are read from the im2col node rather than calculated
 * separately. The helpers differ mainly in operand order and in which axis comes out first, so
 * callers must match the layouts exactly.
 */
#include "blocks/graph_ops.h"

namespace murmex::graph {

void set_name(ggml_tensor * t, const char * name) {
    if (t != nullptr) {
        ggml_set_name(t, name);
    }
}

ggml_tensor * mul_mat_f32(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    return y;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = mul_mat_f32(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                             float eps) {
    ggml_tensor * y = ggml_norm(ctx, x, eps);
    // Weight and bias are tested separately, so either may be missing; without both this is the
    // bare normalisation.
    if (weight != nullptr) {
        y = ggml_mul(ctx, y, weight);
    }
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    return layer_norm_eps(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor * conv2d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                            int p0, int p1, int d0, int d1) {
    // [C_in*KH*KW, W', H', N]
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t w_out = cols->ne[1];
    const int64_t h_out = cols->ne[2];
    const int64_t n = cols->ne[3];
    // Each output channel's kernel becomes one row as long as an im2col column: 3 × 3 taps over 32
    // input channels make 288 terms. Positions of all images are then lined up as columns of a
    // single product.
    ggml_tensor * w2 =
        ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]);
    ggml_tensor * c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], w_out * h_out * n);
    ggml_tensor * y = mul_mat_f32(ctx, w2, c2); // [C_out, W'*H'*N]
    y = ggml_reshape_4d(ctx, y, kernel->ne[3], w_out, h_out, n);
    // The product has channels first; the permute sends them to axis 2 and moves W' and H' to the
    // front. It only changes strides, so the copy is needed to get contiguous data.
    return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3)); // [W', H', C_out, N]
}

ggml_tensor * conv1d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                     int dilation) {
    // Columns follow an F16 kernel's type, so mul_mat_f32 still sees F16 and asks for F32
    // accumulation when the operands are swapped below.
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // [C_in*K, T', B]
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, col_type);
    const int64_t t_out = cols->ne[1];
    const int64_t batch = cols->ne[2];
    const int64_t c_out = kernel->ne[2];
    ggml_tensor * w2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], c_out);
    ggml_tensor * c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], t_out * batch);
    // With the columns as first operand the product is already [T', C_out], which saves a
    // transpose. For more batches that order would run time and batch together along one axis, so
    // the kernel goes first, the batches are split out, and the result is transposed.
    if (batch < 2) {
        return ggml_reshape_3d(ctx, mul_mat_f32(ctx, c2, w2), t_out, c_out, 1); // already time-major
    }
    ggml_tensor * y = ggml_reshape_3d(ctx, mul_mat_f32(ctx, w2, c2), c_out, t_out, batch);
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

ggml_tensor * conv1d_channel_major(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride,
                                   int padding) {
    const int64_t taps = kernel->ne[0] * kernel->ne[1];
    const int64_t c_out = kernel->ne[2];
    // Rounds up to a multiple of 16: 3 taps over 80 channels give 240 and stay, 3 over 100 give
    // 300 and become 304.
    const int64_t rounded = (taps + 15) / 16 * 16;
    const ggml_type col_type =
        rounded == taps && kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // Fixes the batch at 1, so an input with more than one batch does not fit this reshape.
    ggml_tensor * in = ggml_reshape_3d(ctx, input, input->ne[0], input->ne[1], 1);
    ggml_tensor * cols =
        ggml_im2col(ctx, kernel, in, stride, 0, padding, 0, 1, 0, false, col_type); // [K*C_in, T', 1]
    const int64_t t_out = cols->ne[1];
    ggml_tensor * w2 = ggml_reshape_2d(ctx, rounded == taps ? kernel : to_f32(ctx, kernel), taps, c_out);
    ggml_tensor * c2 = ggml_reshape_2d(ctx, cols, taps, t_out);
    // Both operands get the same number of trailing zeros, which keeps their lengths equal and
    // adds nothing to any sum.
    if (rounded != taps) {
        w2 = ggml_pad(ctx, w2, static_cast<int>(rounded - taps), 0, 0, 0);
        c2 = ggml_pad(ctx, c2, static_cast<int>(rounded - taps), 0, 0, 0);
    }
    return mul_mat_f32(ctx, w2, c2); // [C_out, T']
}

ggml_tensor * conv2d_depthwise_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0,
                                      int s1, int p0, int p1, int d0, int d1) {
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int64_t channels = input->ne[2];
    const int64_t n = input->ne[3];
    // Channels end up in ne[3] whether the kernel arrives as [KW, KH, 1, C] or [KW, KH, C, 1]. The
    // input is folded to match, each channel of each image becoming a one-channel image.
    ggml_tensor * k =
        ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, kernel->ne[2] * kernel->ne[3]);
    ggml_tensor * x = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, channels * n);
    // [KH*KW, W', H', C*N]
    ggml_tensor * cols = ggml_im2col(ctx, k, x, s0, s1, p0, p1, d0, d1, true, col_type);
    const int64_t w_out = cols->ne[1];
    const int64_t h_out = cols->ne[2];
    // Channels and batch are separated again so that the product pairs channel c of the columns
    // with kernel c along ne[2], while the single set of kernels is broadcast over the N images in
    // ne[3].
    ggml_tensor * cb = ggml_reshape_4d(ctx, cols, cols->ne[0], w_out * h_out, channels, n);
    ggml_tensor * kb = ggml_reshape_4d(ctx, k, k->ne[0] * k->ne[1], 1, k->ne[3], 1);
    ggml_tensor * y = mul_mat_f32(ctx, kb, cb); // [1, W'*H', C, N]
    return ggml_reshape_4d(ctx, y, w_out, h_out, channels, n);
}

ggml_tensor * to_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

ggml_tensor * conv2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                            int p0, int p1, int d0, int d1) {
    return ggml_conv_2d_dw_direct(ctx, to_f32(ctx, kernel), input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride,
                               int padding, int dilation) {
    const int64_t t = input->ne[0];
    const int64_t channels = input->ne[1];
    const int64_t batch = input->ne[2];
    ggml_tensor * k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], 1, 1, channels);
    ggml_tensor * x4 = ggml_reshape_4d(ctx, input, t, 1, channels, batch);
    // The im2col path needs a buffer of K × T' × C × B values, which grows with the batch; the
    // direct path needs none. Both return [T', 1, C, B], so the reshape below serves either.
    ggml_tensor * y = batch < 2 ? conv2d_depthwise_im2col(ctx, k4, x4, stride, 1, padding, 0, dilation, 1)
                                : conv2d_dw_f32(ctx, k4, x4, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], channels, batch);
}

// Channels must be on ne[1]. The scale is applied before the shift, the order that the shifts from
// fuse_batch_norm assume.
ggml_tensor * channel_affine(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    // scale and shift are [C]; as [1, C] they broadcast over time and batch.
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, ggml_nelements(scale)));
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, ggml_nelements(shift)));
}

} // namespace murmex::graph
