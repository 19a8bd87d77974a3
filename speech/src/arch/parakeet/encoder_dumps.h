#pragma once

// Debug dumps of the offline encoder: which graph tensors survive the computation, and their files.

#include "arch/parakeet/graphs.h"

#include <cstdint>

namespace murmex::parakeet {

// Before allocation: keeps the dumped intermediate tensors of `g` (nothing when dumping is off).
void mark_encoder_dumps(const EncoderGraph & g);

// After computation. `masked_frames` >= 0 when length masking cut the output to that many frames; then
// `host` (the downloaded output, frames x d) is written as the final output instead of the graph's.
void write_encoder_dumps(const EncoderGraph & g, int32_t masked_frames, const float * host, int d);

} // namespace murmex::parakeet
