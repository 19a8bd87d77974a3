#pragma once

// Moving tensor payloads from a model file onto the model's back end.

#include "core/backend_select.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <vector>

namespace murmex {

// Uploads every tensor of `weights` (already allocated on a back end) from the file's data section.
murmex_status load_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const char * tag);

// A small F32 table kept on the host. 0 read, 1 not in the file, 2 not F32, 3 wrong size, 4 read failure.
int read_f32_tensor(const gguf_context * gguf, const char * path, const char * name, size_t expected_count,
                    const char * tag, std::vector<float> & out);

// The values of an F32 tensor on its back end; false for a null or non-F32 tensor.
bool read_backend_f32(const ggml_tensor * t, std::vector<float> & out);

// An optional F32 table among the bound weights: absent is 0 with `out` untouched; present with another
// type or count is 4 after a message naming `tag`.
murmex_status read_optional_f32_table(ggml_context * weights, const char * name, int64_t count,
                                      const char * tag, std::vector<float> & out);

// On a CPU primary, replaces F16 pointwise-convolution weights by copies the products run fast on: the
// [d, n] F16 matrix in the back end's panels where it takes them (large weights, direct products), else
// an F32 copy; the caller keeps and later frees the returned context and buffer with the model.
murmex_status promote_conv_pw_weights(const DeviceSelection & selection,
                                      const std::vector<ggml_tensor **> & slots, const char * tag,
                                      ggml_context ** out_ctx, ggml_backend_buffer_t * out_buffer);

} // namespace murmex
