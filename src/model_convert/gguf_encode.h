#pragma once

// Turning float32 values into a model file's stored types, through ggml's own conversion and
// quantisation routines.

#include "model_convert/file_type.h"

#include <cstdint>
#include <ggml.h>
#include <span>
#include <vector>

namespace sonvera::model_convert {

inline constexpr std::size_t gguf_alignment = 32;

ggml_type ggml_type_of(StoredType type);
// Values per block of the type (1 for plain floats).
std::int64_t block_length(StoredType type);

// `values` (rows of `row_length`) in `type`'s bytes, as ggml lays them out.
std::vector<std::uint8_t> encode(std::span<const float> values, std::int64_t row_length, StoredType type);

} // namespace sonvera::model_convert
