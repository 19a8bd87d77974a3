#pragma once

// An ECAPA-TDNN session: the host-side buffers of one utterance. Every run rebuilds the graph for its
// own frame count.

#include "arch/ecapa_tdnn/model.h"
#include "langid/langid_session.h"

#include <cstdint>
#include <vector>

namespace murmex::ecapa_tdnn {

struct Session : murmex_langid_session {
    ~Session() override;

    std::vector<float> raw_features; // n_mels x T, mel-major
    std::vector<float> features;     // T rows of n_mels
    std::vector<float> im2col;       // T rows of K
    std::vector<int32_t> reflect[n_res2_blocks];
};

// The graph of one utterance with the tensors the run fills and reads.
struct Graph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * im2col = nullptr;
    ggml_tensor * reflect[n_res2_blocks] = {};
    ggml_tensor * chunk_ids = nullptr;
    ggml_tensor * logits = nullptr;
};

murmex_langid_session * init_session(murmex_model * model, const murmex_langid_session_params * params);
murmex_status run(murmex_langid_session * session, const float * samples, int n_samples,
                  std::vector<float> & logits);

void mel_im2col(const Geometry & g, const std::vector<float> & features, int32_t T, std::vector<float> & out);
// Frame indices of a reflect-padded copy: pad .. 1, 0 .. T - 1, T - 2 .. T - 1 - pad.
void reflect_indices(int32_t T, int32_t pad, std::vector<int32_t> & out);
// Node budget of the graph: the per-tap products grow with the kernel sizes.
int graph_size(const Geometry & g);
Graph build_graph(ggml_context * ctx, const Model & model, int32_t T);
ggml_tensor * tdnn_1x1(ggml_context * ctx, const Unit & unit, ggml_tensor * x);

} // namespace murmex::ecapa_tdnn
