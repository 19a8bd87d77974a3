#pragma once

// Packs each layer's gate and up projections into one [hidden, 2 × intermediate] tensor, so one matrix
// product feeds SwiGLU (gate outputs first, up outputs second).

#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <vector>

namespace murmex {

struct PackedGateUp {
    ggml_context * context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

struct GateUpEntry {
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor ** packed = nullptr;
};

murmex_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> & entries, PackedGateUp & out, const char * label);
void free_packed_gate_up(PackedGateUp & packed);

// Uploads every tensor of `weights` from the file at `path` to `backend`, the gate and up projections of
// `entries` into a staging buffer of their own, packs those into `out` and frees the staging, so the model
// does not hold them twice: `weights_buffer` (the caller's to free) holds the rest. The entries' gate and
// up tensors have no data after; the caller drops its handles of them.
murmex_status upload_weights_packing_gate_up(const char * path, const gguf_context * gguf,
                                             ggml_context * weights, ggml_backend_t backend, int hidden,
                                             int intermediate, const std::vector<GateUpEntry> & entries,
                                             ggml_backend_buffer_t & weights_buffer, PackedGateUp & out,
                                             const char * label);

} // namespace murmex
