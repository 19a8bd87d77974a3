#pragma once

// One-dimensional convolutions over a channel-major signal x [C, L] (each frame's channels adjacent) as one
// matrix product over overlapping windows of the signal. The k frames a window covers are k·C adjacent
// values, so the window matrix is a view of x: no im2col copy and no transposes around it. The kernel is
// rearranged once, at load, into rows of its taps one after the other (the C_in values of tap 0 first).

#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace murmex::graph {

// x [C, L] -> the [frames·C, count] view whose column t starts at frame stride·t. The windows must lie
// inside x: stride·(count − 1) + frames ≤ L.
ggml_tensor * frame_windows(ggml_context * ctx, ggml_tensor * x, int64_t frames, int64_t stride,
                            int64_t count);

// weight [taps·C_in, C_out] with its rows tap-major (`taps` may exceed the kernel width by zero taps, which
// then read frames past the last window's end), x [C_in, L] -> [C_out, count]. With `direct` the product
// reads the windows in place, which the CPU back end's panel product does by gathering its input rows;
// otherwise they are copied into contiguous rows first, which its tiled products need.
ggml_tensor * windowed_conv1d(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * x, int64_t stride,
                              int64_t count, bool direct);

} // namespace murmex::graph

namespace murmex {

// Rearranges a kernel [k, C_in, C_out] (taps contiguous, element size `elem` bytes) into the rows
// windowed_conv1d takes: for each output channel, taps 0..padded_k−1 with the C_in values of each tap
// adjacent, taps from k on zero. `dst` holds padded_k·C_in·C_out elements.
void kernel_taps_outer(const void * src, void * dst, size_t elem, int64_t k, int64_t c_in, int64_t c_out,
                       int64_t padded_k);

} // namespace murmex
