/*
 * Allocates key-value caches and reuses them between runs where the size allows. A reused cache is
 * zeroed rather than reallocated; otherwise the old one is freed before the new one is requested,
 * so the two never take up memory together. The single cache may be larger than asked, while the
 * batched one must match exactly.
 */
#include "decode/lm_cache.h"

#include "core/log.h"

namespace murmex::causal_lm {

int cache_type(int32_t kv_type) {
    return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

murmex_status open_cache(KvCache & kv, ggml_backend_t backend, int32_t positions, const CacheGeometry & g,
                         const char * family) {
    if (!kv_init(kv, backend, positions, g.n_kv_heads, g.head_dim, g.n_layers, g.type)) {
        log(MURMEX_LOG_ERROR,
            "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory.",
            family, positions, g.n_kv_heads, g.head_dim, g.n_layers);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

murmex_status prepare_cache(KvCache & kv, ggml_backend_t backend, int32_t positions, const CacheGeometry & g,
                            const char * family) {
    // A capacity of 2048 serves a request for 1024, but one for 4096 reallocates. Only the
    // capacity is compared, so `g` must describe the geometry the cache was built with. The
    // counters are reset with the buffer so that the next run starts from an empty cache.
    if (kv.k != nullptr && kv.capacity >= positions) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.used = 0;
        kv.second_counter = 0;
        return MURMEX_STATUS_OK;
    }
    kv_free(kv);
    if (!kv_init(kv, backend, positions, g.n_kv_heads, g.head_dim, g.n_layers, g.type)) {
        log(MURMEX_LOG_ERROR,
            "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
            "\xE2\x80\x94 out of memory. Lower murmex_session_params.n_ctx or shorten the audio.",
            family, positions, g.n_kv_heads, g.head_dim, g.n_layers);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

murmex_status prepare_batched_cache(KvCache & kv, int32_t & kept_batch, int32_t & kept_positions,
                                    ggml_backend_t backend, int32_t batch, int32_t positions,
                                    const CacheGeometry & g, const char * family) {
    if (kv.k != nullptr && kept_batch == batch && kept_positions == positions) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        return MURMEX_STATUS_OK;
    }
    kv_free(kv);
    // Zeroed before the allocation and set only after it succeeds, so a failure cannot leave sizes
    // that make the next call take the reuse path.
    kept_batch = 0;
    kept_positions = 0;
    if (!kv_init_batched(kv, backend, positions, g.n_kv_heads, g.head_dim, g.n_layers, batch, g.type)) {
        log(MURMEX_LOG_ERROR,
            "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) "
            "\xE2\x80\x94 out of memory. Lower murmex_session_params.n_ctx or the batch size.",
            family, positions, batch);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    kept_batch = batch;
    kept_positions = positions;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::causal_lm
