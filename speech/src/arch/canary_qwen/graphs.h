#pragma once

// The Canary-Qwen compute graphs: the conformer encoder with the perception projection, the prefill of one
// prompt with the audio frames spliced in, the one-token step with an in-graph argmax, and batched forms
// of both decoder graphs. Every builder adds metadata to the given context; a failed build leaves the
// record without its graph.

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "blocks/causal_lm_block.h"
#include "blocks/kv_cache.h"
#include "decode/lm_window.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::canary_qwen {

using causal_lm::KvCache;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_emb_in = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * final_out = nullptr;
    ggml_tensor * output = nullptr; // "perception.proj.out" [output_dim, T]
    ggml_cgraph * graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_in = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t t_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct StepGraph {
    ggml_tensor * input_id = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor * ids = nullptr;
    ggml_tensor * audio = nullptr;
    ggml_tensor * text_mask = nullptr;
    ggml_tensor * positions = nullptr; // [T, B]: the rotary embedding takes one per row of every sequence
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * last_idx = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * ids = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t window = 0;
    int32_t batch = 0;
};

// Prefill flags: bits 0-7 decoder flash, bits 8-15 last position only.
inline constexpr uint32_t prefill_flag_flash = 1u << 0;
inline constexpr uint32_t prefill_flag_last_only = 1u << 8;

// 2T - 1 rows of d values; row r stands for relative position T - 1 - r (sin at 2k, cos at 2k + 1).
void build_rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d_model, int64_t t);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 int32_t precision, bool flash, const char * backend_name);

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                                 int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                 uint32_t flags);

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int32_t max_n_kv, bool flash);

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int32_t t_max, int32_t a_max, int32_t batch,
                                                bool flash);

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int32_t window, int32_t batch, bool flash);

using causal_lm::causal_mask_f16;

} // namespace murmex::canary_qwen
