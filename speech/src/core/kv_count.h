#pragma once

// An optional count key of a model file: an unsigned 32-bit value with an upper bound.

#include "murmex.h"

#include <gguf.h>

#include <cstdint>

namespace murmex {

// Absent leaves `out` unchanged; present stores it. Another type, or a value above `limit`, fails with
// GGUF_LOAD_ERROR after a message naming `tag` and the key.
murmex_status kv_optional_count(const gguf_context * gguf, const char * key, int64_t limit, const char * tag,
                                int32_t & out);

} // namespace murmex
