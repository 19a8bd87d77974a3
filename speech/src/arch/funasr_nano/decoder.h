#pragma once

// The Qwen3 decoder over the chat prompt with the audio embeddings spliced over its placeholders: the
// prefill of one prompt (last-position logits), the one-token step with an in-graph argmax, and the
// batched forms of both.

#include "arch/funasr_nano/funasr_nano.h"
#include "blocks/causal_lm_block.h"
#include "blocks/kv_cache.h"
#include "decode/lm_window.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::funasr_nano {

using causal_lm::KvCache;

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_in = nullptr; // absent without audio
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_tokens = 0;
    int32_t n_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct StepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr; // [T, B]
    ggml_tensor * audio = nullptr;     // [H, T·B], zero at text positions
    ggml_tensor * selector = nullptr;  // [1, T·B], 1 at text positions
    ggml_tensor * positions = nullptr; // [T, B]
    ggml_tensor * mask = nullptr;      // [T, T]
    ggml_tensor * kv_idx = nullptr;    // [T, B]
    ggml_tensor * last_idx = nullptr;  // [1, B]
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct PrefillOptions {
    bool flash = true;
    bool last_row_only = true;
};

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int32_t n_tokens, int32_t n_audio, int32_t prefix_len,
                                 int32_t suffix_len, PrefillOptions options);

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int32_t n_kv, bool flash);

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int32_t n_tokens, int32_t n_valid,
                                                int32_t n_batch, bool flash);

StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int32_t n_kv, int32_t n_batch, bool flash);

using causal_lm::causal_mask_f16;

} // namespace murmex::funasr_nano
