#pragma once

// The input tensors and column views the decoder graphs are built from.

#include <ggml.h>

#include <cstdint>

namespace murmex::graph {

// A new input [a, b, c, d], named when `name` is given.
ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t a, int64_t b = 1,
                    int64_t c = 1, int64_t d = 1);

// Columns first .. first + n - 1 of x [E, T], as their own contiguous tensor.
ggml_tensor * columns(ggml_context * ctx, ggml_tensor * x, int64_t first, int64_t n);

} // namespace murmex::graph
