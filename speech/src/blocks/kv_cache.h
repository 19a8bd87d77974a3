#pragma once

// The key-value cache of a decoder-only language model (single and batched), its capacity rule, and the
// causal mask and chunk length of prompt prefill.

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace murmex::causal_lm {

// Keys and values of every layer, slot and row: layer-major, then slot, then row of W elements.
struct KvCache {
    KvCache() = default;
    ~KvCache();
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;
    KvCache(KvCache && other) noexcept;
    KvCache & operator=(KvCache && other) noexcept;

    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_context * context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t capacity = 0;
    int32_t used = 0;
    int32_t second_counter = 0;
    int32_t batch = 0;
};

// Row width W = factor_a × factor_b (key-value heads × head size); ggml type 0 (F32) or 1 (F16).
bool kv_init(KvCache & cache, ggml_backend_t backend, int capacity, int factor_a, int factor_b, int layers,
             int type);
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int capacity, int factor_a, int factor_b,
                     int layers, int slots, int type);
bool kv_grow(KvCache & cache, ggml_backend_t backend, int new_capacity, int factor_a, int factor_b,
             int layers);
void kv_free(KvCache & cache);

int kv_capacity(int positions, int cap);

// Row i of the T × N mask opens columns 0 .. n_past + i.
bool prefill_mask(ggml_fp16_t * buffer, int width, int chunk, int n_past);

// MURMEX_PREFILL_CHUNK when in 1..32768, else 2048.
int prefill_chunk_size();

inline constexpr int prefill_chunk_default = 2048;
inline constexpr int prefill_chunk_max = 32768;

} // namespace murmex::causal_lm
