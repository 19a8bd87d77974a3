#pragma once

// The decoder's logits over a span of tokens, for the encoder-decoder families' reference tests: the
// family builds the graph over its session's cache, this fills the inputs and computes it.

#include "blocks/encdec_decoder.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex_test {

// Runs the built graph `g` over `tokens` from position `n_past` on `sched`, each token masked from the
// ones after it; the logits, or empty when the graph cannot be allocated or computed.
inline std::vector<float> decoder_graph_rows(ggml_backend_sched_t sched,
                                             const murmex::encdec::DecoderGraph & g,
                                             const std::vector<int32_t> & tokens, int n_past) {
    if (g.graph == nullptr) {
        return {};
    }
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        return {};
    }
    const int n = static_cast<int>(tokens.size());
    std::vector<int32_t> positions(tokens.size());
    for (int i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = n_past + i;
    }
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
        const int width = n_past + n;
        std::vector<float> mask(static_cast<size_t>(ggml_nelements(g.causal_mask)), 0.0f);
        for (int r = 0; r < n; ++r) {
            for (int c = n_past + r + 1; c < width; ++c) {
                mask[static_cast<size_t>(r * width + c)] = -1e9f;
            }
        }
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        return {};
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    return out;
}

} // namespace murmex_test
