/*
 * Declares builders that only record ggml graphs and hand back their tensors in plain structs; the
 * caller allocates the graph, fills the inputs, computes it and reads logits or argmax. Prefill
 * and step meet in the KvCache: a step carries one new token per sequence and reaches the prompt
 * through the cache, so the prefill has to run first. A build that fails leaves graph null, and
 * that is the field to test.
 */
#pragma once

// The Qwen3 decoder over a prompt whose audio placeholders are replaced by encoder frames: the prefill of
// one prompt (last-position logits), the one-token step with an in-graph argmax, and batched forms of both.

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"
#include "blocks/causal_lm_block.h"
#include "blocks/kv_cache.h"
#include "decode/lm_window.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::qwen3_asr {

using causal_lm::KvCache;

// The tensors from token_emb to out_before_head are intermediate results kept for dumps; decoding
// needs only logits.
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    // Holds prefix_len + n_audio + suffix_len, which the builder checks.
    int32_t n_tokens = 0;
    int32_t n_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

// Serves both step forms: logits is a flat vocabulary row for one sequence, and one column per
// sequence in the batched form.
struct StepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 1;
};

struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;
    // Works in a pair with keep_mask: the graph computes embedding * keep_mask + audio_dense, so
    // an audio position needs 0 in the mask and a text position needs zeros here.
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep_mask = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * last_idx = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t max_tokens = 0;
    // Recorded from the argument; tensor shapes follow max_tokens and n_batch.
    int32_t max_audio = 0;
    int32_t n_batch = 0;
};

// The geometry record the shared decoder blocks take.
causal_lm::BlockParams block_params(const QwenAsrHParams & hp);

PrefillGraph build_prefill_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const KvCache & kv, int32_t n_tokens, int32_t n_audio, int32_t prefix_len,
                                 int32_t suffix_len, bool use_flash, bool last_row_only);

StepGraph build_step_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                           const KvCache & kv, int32_t n_kv, bool use_flash);

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, const KvCache & kv,
                                                int32_t max_tokens, int32_t max_audio, int32_t n_batch,
                                                bool use_flash);

StepGraph build_step_graph_batched(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                   const KvCache & kv, int32_t n_kv, int32_t n_batch, bool use_flash);

using causal_lm::causal_mask_f16;

} // namespace murmex::qwen3_asr
