// The decoder caches of a Canary session, in the decoder-cache layout the Moonshine family defines.
#include "arch/canary/graphs.h"

#include "core/log.h"

namespace murmex::canary {

bool kv_cache_init(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int layers,
                   ggml_type type) {
    // Other types, quantized ones included, are refused before the shared allocator is called.
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log(MURMEX_LOG_ERROR, "canary kv_cache: unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    if (!moonshine::kv_cache_init(kv, backend, n_ctx, t_enc, d_model, layers, type)) {
        return false;
    }
    // The sum serves only the log line and is taken after the allocation succeeded, because it
    // reads the four cache tensors. Dividing by 1048576 turns bytes into MB.
    const size_t total =
        ggml_nbytes(kv.self_k) + ggml_nbytes(kv.self_v) + ggml_nbytes(kv.cross_k) + ggml_nbytes(kv.cross_v);
    log(MURMEX_LOG_INFO,
        "canary kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
        static_cast<double>(total) / 1048576.0, ggml_type_name(type), n_ctx, layers, t_enc, layers);
    return true;
}

bool kv_cache_init_batched(KvCache & kv, ggml_backend_t backend, int n_ctx, int t_enc, int d_model,
                           int layers, ggml_type type, int batch) {
    // A batch of 1, 0 or less takes the single-sequence path, which also logs the size; the
    // batched path below logs none of its own. The type is tested again after this branch because
    // that path does not pass through kv_cache_init.
    if (batch <= 1) {
        return kv_cache_init(kv, backend, n_ctx, t_enc, d_model, layers, type);
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log(MURMEX_LOG_ERROR, "canary kv_cache(batched): unsupported kv_type");
        return false;
    }
    return moonshine::kv_cache_init_batched(kv, backend, n_ctx, t_enc, d_model, layers, type, batch);
}

} // namespace murmex::canary
