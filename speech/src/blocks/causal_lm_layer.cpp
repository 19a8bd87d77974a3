/*
 * Takes a decoder layer from named tensors in the weight file to the record the shared block
 * reads. Binding fills a LayerTensors with gate and up apart, gate_up_entries lists both with the
 * slot for their packed form, and layer_weights copies the pointers out. The calls must run in
 * that order, with the packing before layer_weights.
 */
#include "blocks/causal_lm_layer.h"

#include <string>

namespace murmex::causal_lm {

bool bind_layer(ggml_context * weights, const Dims & dims, const LayerNames & names, int layer,
                LayerTensors & l, const char * tag) {
    constexpr WeightKind M = WeightKind::matrix;
    constexpr WeightKind V = WeightKind::vector;
    // The %d stays in the name for the layer number: prefix "dec" and layer 3 stand for
    // "dec.3.attn.q.weight".
    const std::string p = std::string(names.prefix) + ".%d.";
    const std::string norm_attn = p + "norm_attn.weight";
    const std::string norm_ffn = p + "norm_ffn.weight";
    const std::string q = p + "attn.q.weight";
    const std::string k = p + "attn.k.weight";
    const std::string v = p + "attn.v.weight";
    const std::string o = p + "attn.o.weight";
    const std::string q_norm = p + "attn.q_norm.weight";
    const std::string k_norm = p + "attn.k_norm.weight";
    const std::string gate = p + "ffn.gate.weight";
    const std::string up = p + "ffn.up.weight";
    const std::string down = p + "ffn.down.weight";
    const char * h = names.hidden;
    const char * i = names.intermediate;
    // Stops at the first table that fails, so after false the layer may be partly bound.
    if (!bind_table(weights, dims,
                    {
                        {norm_attn.c_str(), V, {h}, &l.norm_attn},
                        {norm_ffn.c_str(), V, {h}, &l.norm_ffn},
                        {q.c_str(), M, {h, names.q_dim}, &l.q},
                        {k.c_str(), M, {h, names.kv_dim}, &l.k},
                        {v.c_str(), M, {h, names.kv_dim}, &l.v},
                        {o.c_str(), M, {names.q_dim, h}, &l.o},
                    },
                    tag, layer)) {
        return false;
    }
    // Without a head_dim name the two norms are not looked up and keep their null default.
    if (names.head_dim != nullptr && !bind_table(weights, dims,
                                                 {
                                                     {q_norm.c_str(), V, {names.head_dim}, &l.q_norm},
                                                     {k_norm.c_str(), V, {names.head_dim}, &l.k_norm},
                                                 },
                                                 tag, layer)) {
        return false;
    }
    return bind_table(weights, dims,
                      {
                          {gate.c_str(), M, {h, i}, &l.gate},
                          {up.c_str(), M, {h, i}, &l.up},
                          {down.c_str(), M, {i, h}, &l.down},
                      },
                      tag, layer);
}

LayerWeights layer_weights(const LayerTensors & l) {
    LayerWeights w;
    w.attn_norm = l.norm_attn;
    w.ffn_norm = l.norm_ffn;
    w.q = l.q;
    w.k = l.k;
    w.v = l.v;
    w.o = l.o;
    w.q_norm = l.q_norm;
    w.k_norm = l.k_norm;
    // Still null if the packing has not filled the slot, and a later fill does not reach this
    // copy.
    w.gate_up = l.gate_up;
    w.down = l.down;
    return w;
}

std::vector<GateUpEntry> gate_up_entries(std::vector<LayerTensors> & layers) {
    std::vector<GateUpEntry> entries;
    entries.reserve(layers.size());
    for (LayerTensors & l : layers) {
        // The entry points into the vector's element, so layers must not be resized or destroyed
        // before the slot is written.
        entries.push_back({l.gate, l.up, &l.gate_up});
    }
    return entries;
}

} // namespace murmex::causal_lm
