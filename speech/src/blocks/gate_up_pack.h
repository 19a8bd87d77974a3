#pragma once

// Packs each layer's gate and up projections into one [hidden, 2 × intermediate] tensor, so one matrix
// product feeds SwiGLU (gate outputs first, up outputs second).

#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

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

// Allocates every tensor of `weights` on `backend`: the gate and up projections of `entries` into
// `staging`, the rest into `kept`, so that once packed the separate projections can be released with
// `release_staged_gate_up` and the model does not hold them twice. False (buffers may be set) on failure.
bool alloc_weights_staging_gate_up(ggml_context * weights, ggml_backend_t backend,
                                   const std::vector<GateUpEntry> & entries, ggml_backend_buffer_t & kept,
                                   ggml_backend_buffer_t & staging);
// Detaches the entries' gate and up tensors from their data and frees `staging`; the caller drops its
// handles of them.
void release_staged_gate_up(const std::vector<GateUpEntry> & entries, ggml_backend_buffer_t & staging);

} // namespace murmex
