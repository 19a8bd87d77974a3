#pragma once

// GELU with the exact erf, 0.5·x·(1 + erf(x/√2)), for the CPU back end. ggml's own operation calls the C
// library's erff one element at a time; this one is a branch-free polynomial form the compiler vectorises,
// run as a custom operation with every thread taking a share of the elements.

#include <cstdint>

#include <ggml.h>

namespace murmex::graph {

// gelu(x) for an F32 x whose rows are contiguous; other tensors go to ggml's GELU_ERF. A computed x is
// overwritten in place (its buffer is reused, as the allocator does for ggml's own operation), so x must
// be an intermediate that no other node reads, as in gelu(linear(...)).
ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x);

// The kernels behind it, element by element; in and out may be the same array. erf is within 2e-7 of
// the exact value everywhere; NaN gives NaN, and gelu gives +inf for +inf and NaN for -inf, as ggml does.
void erf_f32(const float * in, float * out, int64_t n);
void gelu_erf_f32(const float * in, float * out, int64_t n);

} // namespace murmex::graph
