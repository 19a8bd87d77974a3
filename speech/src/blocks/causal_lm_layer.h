#pragma once

// One layer of a decoder-only language model as a family loads it: bound from the weight file with
// separate gate and up projections, packed into one after the upload, and read by the shared block.

#include "blocks/causal_lm_block.h"
#include "blocks/gate_up_pack.h"
#include "core/bind_table.h"

#include <ggml.h>

#include <vector>

namespace murmex::causal_lm {

struct LayerTensors {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * q_norm = nullptr; // optional, per head
    ggml_tensor * k_norm = nullptr; // optional, per head
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * gate_up = nullptr; // packed after the upload: gate rows then up rows
};

// Where a family's file keeps a layer: the tensor names start "<prefix>.<layer>.", and the shapes are
// written with the names the family's Dims give its sizes.
struct LayerNames {
    const char * prefix = nullptr;
    const char * hidden = nullptr;
    const char * q_dim = nullptr;    // heads × head size
    const char * kv_dim = nullptr;   // key-value heads × head size
    const char * head_dim = nullptr; // null when the layer has no per-head q/k norms
    const char * intermediate = nullptr;
};

// Binds the layer's tensors in file order; false after the message `bind_table` writes.
bool bind_layer(ggml_context * weights, const Dims & dims, const LayerNames & names, int layer,
                LayerTensors & l, const char * tag);

// The record the shared block reads (the packed gate/up in place of the separate projections).
LayerWeights layer_weights(const LayerTensors & l);

// Every layer's gate and up projections with the slot their packed form goes to.
std::vector<GateUpEntry> gate_up_entries(std::vector<LayerTensors> & layers);

} // namespace murmex::causal_lm
