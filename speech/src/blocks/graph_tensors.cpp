/*
 * Creates graph input tensors and contiguous copies of column ranges.
 */
#include "blocks/graph_tensors.h"

namespace murmex::graph {

ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t a, int64_t b, int64_t c,
                    int64_t d) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    if (name != nullptr) {
        ggml_set_name(t, name);
    }
    // Marks the tensor as filled from outside, which the graph allocator takes into account when
    // placing it.
    ggml_set_input(t);
    return t;
}

ggml_tensor * columns(ggml_context * ctx, ggml_tensor * x, int64_t first, int64_t n) {
    // The view shares x's memory; ggml_cont gives the result its own.
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]));
}

} // namespace murmex::graph
