#pragma once

// The steps every family's load takes to put its weights on the back end: the file's tensors as a
// context without data (for binding), then one weights buffer holding them all, filled from the file.

#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

namespace murmex {

// The tensors of the file at `path` in a new context, their data not yet allocated; GGUF_LOAD_ERROR when
// the file does not read.
murmex_status read_weight_context(const char * path, ggml_context *& weights);

// Allocates every tensor of `weights` in one weights buffer on `backend` and reads their data from the
// file; OUT_OF_MEMORY after a message naming `tag` when the buffer cannot be had. The buffer is the
// caller's to free.
murmex_status upload_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                             ggml_backend_t backend, ggml_backend_buffer_t & buffer, const char * tag);

} // namespace murmex
