#pragma once

// Small graph helpers shared by the encoder and decoder blocks. Each adds nodes to a graph under
// construction; nothing is computed here.

#include <ggml.h>

namespace murmex::graph {

void set_name(ggml_tensor * t, const char * name);

// ggml_mul_mat that asks for F32 accumulation when the weight is F16.
ggml_tensor * mul_mat_f32(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// w·x plus b when b is present.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);

// Layer norm over ne[0] with eps 1e-5, times weight, plus bias when present.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);
ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                             float eps);

// kernel [KW, KH, C_in, C_out], input [W, H, C_in, N] -> [W', H', C_out, N] (F32 im2col and a product).
ggml_tensor * conv2d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                            int p0, int p1, int d0, int d1);

// kernel [K, C_in, C_out], input [T, C_in, B] -> time-major [T', C_out, B].
ggml_tensor * conv1d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                     int dilation);

// kernel [K, C_in, C_out], input [T, C_in] -> channel-major [C_out, T'], no dilation. The
// kernel is the product's first operand, the order the CPU back end's tiled products run fastest in.
// Columns of K*C_in terms not a multiple of 16 go through F32 padded with zero terms (the tiled products
// need whole SIMD blocks; otherwise the CPU back end falls back to plain dot products).
ggml_tensor * conv1d_channel_major(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride,
                                   int padding);

// kernel [KW, KH, 1, C], input [W, H, C, N]: channels folded into the batch, im2col in the kernel's type.
ggml_tensor * conv2d_depthwise_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0,
                                      int s1, int p0, int p1, int d0, int d1);

// The direct depthwise kernel, the kernel cast to F32 first when needed.
ggml_tensor * conv2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                            int p0, int p1, int d0, int d1);

// kernel [K, 1, C], input [T, C, B] -> [T', C, B].
ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride,
                               int padding, int dilation);

// x [T, C, ...] × scale + shift per channel (a folded batch norm).
ggml_tensor * channel_affine(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// The tensor cast to F32 (unchanged when it already is).
ggml_tensor * to_f32(ggml_context * ctx, ggml_tensor * t);

} // namespace murmex::graph
