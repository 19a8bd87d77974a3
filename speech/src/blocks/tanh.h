#pragma once

// tanh for the CPU back end. ggml's own operation calls the C library's tanhf one element at a time; this
// one is a branch-free form the compiler vectorises, run as a custom operation with every thread taking a
// share of the elements.

#include <cstdint>

#include <ggml.h>

namespace murmex::graph {

// tanh(x) for an F32 x whose rows are contiguous; other tensors go to ggml's TANH. A computed x is
// overwritten in place, so x must be an intermediate that no other node reads, as in tanh(conv(...)).
ggml_tensor * tanh(ggml_context * ctx, ggml_tensor * x);

// The kernel behind it, element by element; in and out may be the same array. Within 3 ulp of the exact
// value; NaN gives NaN and ±inf gives ±1.
void tanh_f32(const float * in, float * out, int64_t n);

} // namespace murmex::graph
