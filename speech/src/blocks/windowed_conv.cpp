/*
 * Builds a one-dimensional convolution as a matrix product: one function views the signal as
 * overlapping windows, the next multiplies them by the kernel, and a byte-wise routine lays the
 * kernel out in the order those windows have.
 */
#include "blocks/windowed_conv.h"

#include "blocks/graph_ops.h"

#include <cstring>

namespace murmex::graph {

ggml_tensor * frame_windows(ggml_context * ctx, ggml_tensor * x, int64_t frames, int64_t stride,
                            int64_t count) {
    const int64_t channels = x->ne[0];
    return ggml_view_2d(ctx, x, frames * channels, count, static_cast<size_t>(stride) * x->nb[1], 0);
}

ggml_tensor * windowed_conv1d(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * x, int64_t stride,
                              int64_t count, bool direct) {
    // The weight's row length is taps times channels, so 12 values over 4 channels give windows of
    // 3 frames.
    const int64_t frames = weight->ne[0] / x->ne[0];
    ggml_tensor * windows = frame_windows(ctx, x, frames, stride, count);
    return mul_mat_f32(ctx, weight, direct ? windows : ggml_cont(ctx, windows));
}

} // namespace murmex::graph

namespace murmex {

void kernel_taps_outer(const void * src, void * dst, size_t elem, int64_t k, int64_t c_in, int64_t c_out,
                       int64_t padded_k) {
    const auto * in = static_cast<const unsigned char *>(src);
    auto * out = static_cast<unsigned char *>(dst);
    // The loops below stop at tap k, so this zeroing is what fills the taps from k to padded_k.
    std::memset(out, 0, static_cast<size_t>(padded_k * c_in * c_out) * elem);
    for (int64_t o = 0; o < c_out; ++o) {
        for (int64_t c = 0; c < c_in; ++c) {
            for (int64_t j = 0; j < k; ++j) {
                const int64_t from = (o * c_in + c) * k + j;
                // With k=3, c_in=2 and padded_k=4, the element o=1, c=1, j=2 moves from index 11
                // to index 13.
                const int64_t to = (o * padded_k + j) * c_in + c;
                std::memcpy(out + static_cast<size_t>(to) * elem, in + static_cast<size_t>(from) * elem,
                            elem);
            }
        }
    }
}

} // namespace murmex
