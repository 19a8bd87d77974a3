#pragma once

// The batch run: every utterance encoded on its own, then all decoded together over one batched cache,
// one token of every row per step. Host devices run the utterances one after another instead.

#include "arch/moonshine_streaming/model.h"

namespace murmex::moonshine_streaming {

struct BatchedCrossKvGraph {
    ggml_tensor * adapted = nullptr; // [d, T_max, B]
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * tokens = nullptr;     // i32 [B]
    ggml_tensor * positions = nullptr;  // i32 [B]
    ggml_tensor * kv_idx = nullptr;     // i64 [1, B]
    ggml_tensor * self_mask = nullptr;  // f16 [n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr; // f16 [T_max, 1, 1, B]
    ggml_tensor * argmax = nullptr;     // i32 [B]
    ggml_cgraph * graph = nullptr;
};

BatchedCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                 const KvCache & kv, int t_max, int batch);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash);

// Whether the batch is decoded together: devices other than the host, or the test switch.
bool batches_on_device(const MoonshineStreamingModel & model);

murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples,
                        int n_utterances, const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n_utterances, const murmex_run_params & params);

} // namespace murmex::moonshine_streaming
