#pragma once

// Which ggml back ends may register in this process: the caller's allowed mask (fixed the first time
// the registry asks), the MURMEX_BACKENDS mask, and the filter that ggml's registry consults.

#include <cstdint>

namespace murmex {

// The back end's mask bit for a registry name (case-insensitive); 0x80000000 for anything else.
uint32_t backend_bit_for_name(const char * name);

// The mask MURMEX_BACKENDS names, parsed from the current environment (logs unknown names).
uint32_t parse_backends_env();

// Answers the registry: may the back end of this name register? Fixes the allowed mask.
bool backend_filter(const char * name);

// (allowed mask AND environment mask) OR cpu.
uint32_t effective_backend_mask();

}  // namespace murmex
