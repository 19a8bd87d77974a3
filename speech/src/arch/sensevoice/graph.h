#pragma once

// The SenseVoice encoder graph: prefix frames, positions, SANM layers, norms and the CTC head.

#include "arch/sensevoice/sensevoice.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace murmex::sensevoice {

struct EncoderGraph {
    ggml_tensor * features = nullptr;
    ggml_tensor * lid_idx = nullptr;
    ggml_tensor * event_emo_idx = nullptr;
    ggml_tensor * textnorm_idx = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr; // batches with padding only
    ggml_tensor * conv_mask = nullptr;
    ggml_tensor * output = nullptr; // log-probabilities [V, T + 4, B]
    bool flash = false;
    // The tensors dumped after compute, with their stage names, in order.
    std::vector<std::pair<ggml_tensor *, std::string>> stages;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_lfr_frames,
                                 int n_batch, bool padded);

// The named layers of a stack of `count` layers: index 0, the middle (n_formula - 1) / 2 and the last
// (count - 1), once each, with their stage suffixes "0", "mid" and "last". The main stack takes
// n_formula = n_blocks (it holds n_blocks - 1 layers), the tp stack n_formula = tp_blocks.
std::vector<std::pair<int, const char *>> named_layers(int count, int n_formula);

} // namespace murmex::sensevoice
