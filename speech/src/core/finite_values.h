#pragma once

// Whether a model file's weights hold only finite numbers: a NaN or an infinity in a weight turns every
// later result into garbage (often a "repetition" of one token), so loaders refuse such a file outright.

#include <ggml.h>

#include <cstddef>

namespace murmex {

// True when every value of `nbytes` bytes of `type` data is finite: the elements of float types, the
// scales of quantised blocks. Integer types are always finite; a trailing partial block is not looked at.
bool values_are_finite(ggml_type type, const void * data, size_t nbytes);

} // namespace murmex
