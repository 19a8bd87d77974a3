#pragma once

// exp over an array, in vector code on every processor that has it.

#include <cstdint>

namespace murmex::graph {

// out[i] = exp(in[i]) for in[i] in [-120, 0] (within 2 ulp); 0 below -120, above 0 and for NaN, so that a
// sum of exp(x - max) over the output keeps to the finite terms. in and out may be the same array.
void exp_nonpositive_f32(const float * in, float * out, int64_t n);

} // namespace murmex::graph
