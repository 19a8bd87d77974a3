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

} // namespace murmex
