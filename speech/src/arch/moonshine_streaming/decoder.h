#pragma once

// The decoder side: the cross-attention keys and values of a run written into the cache, the decoder graph
// for one or more tokens, and the greedy decode pass with the single run around it.

#include "arch/moonshine_streaming/model.h"

#include <vector>

namespace murmex::moonshine_streaming {

struct CrossKvGraph {
    ggml_tensor * adapted = nullptr;
    ggml_cgraph * graph = nullptr;
};

// The stream's projection of new frames to every layer's cross keys and values (read back to the host).
struct CrossKvProjGraph {
    ggml_tensor * adapted = nullptr;
    std::vector<ggml_tensor *> keys;
    std::vector<ggml_tensor *> values;
    ggml_cgraph * graph = nullptr;
};

// The stream's upload of every layer's host keys and values into the cache.
struct CrossKvCommitGraph {
    std::vector<ggml_tensor *> keys;
    std::vector<ggml_tensor *> values;
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * tokens = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logprobs = nullptr;
    ggml_cgraph * graph = nullptr;
};

// The decoder's attention heads: width d, n heads of dim values, padded to a multiple for attention.
struct Heads {
    int64_t d = 0, n = 0, dim = 0, padded = 0;
};
Heads heads_of(const HParams & hp);

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc);
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                           int n_frames);
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const HParams & hp, const KvCache & kv,
                                               int t_enc);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int n_tokens, int n_past, int t_enc, bool with_argmax,
                                 bool flash);
// fc2 · (silu(gate) × value) + b2, value and gate the two halves of fc1 · x + b1.
ggml_tensor * ffn_swiglu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1_w, ggml_tensor * fc1_b,
                         ggml_tensor * fc2_w, ggml_tensor * fc2_b, int64_t ffn);
// Rotary positions on the first rotary_dims values of every head, adjacent pairs.
ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const HParams & hp);
// Rotated dimensions per head: int(factor × hd) with the lowest bit cleared.
int rotary_dims(const HParams & hp);
// Decoder steps a pass over t_enc frames may take.
int generation_budget(const HParams & hp, int t_enc);

// The greedy pass over the cache's cross frames, filling the session result.
murmex_status decode(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int t_enc,
                     bool dump, bool stream);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);

} // namespace murmex::moonshine_streaming
