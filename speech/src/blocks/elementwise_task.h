#pragma once

// Element-by-element custom operations over F32 for the CPU back end: the vectorising loop of a kernel and
// the thread split of the operation, where contiguous tensors split into equal runs of elements (a single
// long row still spreads over the threads) and others split by rows.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <ggml.h>

namespace murmex::graph {

// out[i] = F(in[i]) through a local block, so that the loop vectorises whether or not in and out are the
// same array.
template <float (*F)(float)>
[[gnu::always_inline]] inline void apply_blockwise(const float * in, float * out, int64_t n) {
    constexpr int64_t block = 256;
    float src[block];
    float dst[block];
    for (int64_t i = 0; i < n; i += block) {
        const int64_t m = std::min(block, n - i);
        std::memcpy(src, in + i, static_cast<size_t>(m) * sizeof(float));
        for (int64_t j = 0; j < m; ++j) {
            dst[j] = F(src[j]);
        }
        std::memcpy(out + i, dst, static_cast<size_t>(m) * sizeof(float));
    }
}

using ElementwiseKernel = void (*)(const float * in, float * out, int64_t n);

template <ElementwiseKernel Kernel>
void elementwise_task(ggml_tensor * dst, const ggml_tensor * src, int ith, int nth, void * /*userdata*/) {
    if (ggml_is_contiguous(src) && ggml_is_contiguous(dst)) {
        const int64_t n = ggml_nelements(src);
        const int64_t share = (n / nth + 15) / 16 * 16;
        const int64_t begin = std::min(n, share * ith);
        const int64_t end = ith == nth - 1 ? n : std::min(n, begin + share);
        Kernel(static_cast<const float *>(src->data) + begin, static_cast<float *>(dst->data) + begin,
               end - begin);
        return;
    }
    const int64_t rows = ggml_nrows(src);
    const int64_t per_thread = (rows + nth - 1) / nth;
    const int64_t first = per_thread * ith;
    const int64_t last = std::min(rows, first + per_thread);
    for (int64_t r = first; r < last; ++r) {
        const int64_t i1 = r % src->ne[1];
        const int64_t i2 = (r / src->ne[1]) % src->ne[2];
        const int64_t i3 = r / (src->ne[1] * src->ne[2]);
        const char * s =
            static_cast<const char *>(src->data) + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
        char * d = static_cast<char *>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        Kernel(reinterpret_cast<const float *>(s), reinterpret_cast<float *>(d), src->ne[0]);
    }
}

// The operation on x, whose rows must be contiguous F32. A computed x is overwritten in place (its buffer
// is reused, as the allocator does for ggml's own unary operations), so x must be an intermediate that no
// other node reads.
template <ElementwiseKernel Kernel> ggml_tensor * map_elementwise(ggml_context * ctx, ggml_tensor * x) {
    if (x->op == GGML_OP_NONE) {
        return ggml_map_custom1(ctx, x, elementwise_task<Kernel>, GGML_N_TASKS_MAX, nullptr);
    }
    return ggml_map_custom1_inplace(ctx, x, elementwise_task<Kernel>, GGML_N_TASKS_MAX, nullptr);
}

} // namespace murmex::graph
