#pragma once

// The Voxtral compute graphs: the windowed encoder with its projector (one window, or many at once), and
// the decoder's prefill (whole or by chunks), one-token step and their batched forms. Builders only
// build: a null graph means the build failed (logged), and the caller turns that into status 4.

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::voxtral {

using causal_lm::KvCache;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * proj_out = nullptr;
    ggml_tensor * enc_out = nullptr; // single-window graph only
    ggml_tensor * dump_out = nullptr;
    std::vector<ggml_tensor *> block_outs; // single-window graph only
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool use_flash);
// Projector output [hidden_size, tokens_per_window, n_chunks]; flash attention only.
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                         int n_mel_frames, int n_chunks, bool use_flash);

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block_first = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t t_enc = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

struct ChunkGraph {
    ggml_tensor * input_ids = nullptr; // only with prefix or suffix tokens
    ggml_tensor * enc_out = nullptr;   // only with audio
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr; // last chunk only
    ggml_cgraph * graph = nullptr;
    int32_t t_chunk = 0;
    int32_t max_n_kv = 0;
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
    int32_t batch = 1;
};

struct BatchedPrefillGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * audio_rows = nullptr;
    ggml_tensor * selector = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * last_idx = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Flags of the single-shot prefill.
inline constexpr uint32_t prefill_use_flash = 1u << 0;
inline constexpr uint32_t prefill_no_intermediates = 1u << 8;

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int t_prompt, int t_enc, int prefix, int suffix,
                                 uint32_t flags);
ChunkGraph build_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                             int t_chunk, int max_n_kv, int n_prefix, int n_audio, int n_suffix,
                             bool use_flash, bool is_last_chunk);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, bool use_flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const KvCache & kv, int t, int max_audio, int batch,
                                                bool use_flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int max_n_kv, int batch, bool use_flash);

} // namespace murmex::voxtral
