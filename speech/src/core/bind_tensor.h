#pragma once

// Binding a named weight to the tensor the weight context holds for it, refusing a missing tensor,
// a type the family cannot compute with, or a wrong shape.

#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace murmex {

// `expected_ne` lists 1 to 4 sizes compared with ne[0], ne[1], ...; the dimensions past it must be 1.
// Null after one error message naming `tag`, the tensor and the fault.
ggml_tensor * bind_tensor(ggml_context * weights, const char * name, const ggml_type * allowed, size_t n_allowed,
                          const int64_t * expected_ne, size_t n_dims, const char * tag);

}  // namespace murmex
