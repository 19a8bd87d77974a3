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
murmex_status load_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights, const char * tag);

// A small F32 table kept on the host. 0 read, 1 not in the file, 2 not F32, 3 wrong size, 4 read failure.
int read_f32_tensor(const gguf_context * gguf, const char * path, const char * name, size_t expected_count,
                    const char * tag, std::vector<float> & out);

// On a CPU primary, replaces F16 pointwise-convolution weights by F32 copies; the caller keeps and later
// frees the returned context and buffer with the model.
murmex_status promote_conv_pw_f32(const DeviceSelection & selection, const std::vector<ggml_tensor **> & slots,
                                  const char * tag, ggml_context ** out_ctx, ggml_backend_buffer_t * out_buffer);

}  // namespace murmex
