#pragma once

// The transformer decoder block of decoder-only language models (GQA, NEOX RoPE, SwiGLU) in its five
// forms: prefill, one step, a chunk after a prefix, and batched step and prefill. Each adds nodes to the
// caller's graph and returns the block output, or null after a message when the geometry would reach
// outside the cache.

#include "blocks/kv_cache.h"

#include <ggml.h>

#include <cstdint>

namespace murmex::causal_lm {

struct LayerWeights {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * q_norm = nullptr; // optional, per head
    ggml_tensor * k_norm = nullptr; // optional, per head
    ggml_tensor * gate_up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * ffn_in_scale = nullptr; // optional
};

struct BlockParams {
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_base = 10000.0f;
    float attn_scale = 0.0f;     // soft-max scale; 0 means 1/sqrt(head_dim)
    float residual_scale = 1.0f; // applied to both residual branches
};

// Prefill flags: bit 0 flash attention, bit 8 keep only the last token for the feed-forward part,
// bits 32..63 the slot.
inline constexpr uint64_t prefill_flash = 1ull << 0;
inline constexpr uint64_t prefill_last_only = 1ull << 8;
inline uint64_t prefill_slot(uint32_t slot) {
    return static_cast<uint64_t>(slot) << 32;
}

ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                            const BlockParams & p, const KvCache & cache, int layer, int n_tokens,
                            ggml_tensor * mask, ggml_tensor * positions, uint64_t flags, int n_slots);

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                         const BlockParams & p, const KvCache & cache, int layer, int n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * cache_rows, bool flash);

ggml_tensor * block_chunk(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                          const BlockParams & p, const KvCache & cache, int layer, int n_tokens, int n_kv,
                          ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * cache_rows, bool flash);

ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                 const LayerWeights & w, const BlockParams & p, const KvCache & cache,
                                 int layer, int n_kv, int n_batch, ggml_tensor * mask,
                                 ggml_tensor * positions, ggml_tensor * cache_rows, bool flash);

ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                    const LayerWeights & w, const BlockParams & p, const KvCache & cache,
                                    int layer, int n_tokens, int n_batch, ggml_tensor * mask,
                                    ggml_tensor * positions, ggml_tensor * cache_rows, bool flash);

} // namespace murmex::causal_lm
