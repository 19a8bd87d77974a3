#include "arch/moonshine_streaming/model.h"

#include "core/backend_teardown.h"
#include "core/log.h"

namespace murmex::moonshine_streaming {
namespace {

bool allocate(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int n_layers, int type,
              int batch, bool quiet) {
    kv_cache_free(cache);
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d < 1 || n_layers < 1 || batch < 1) {
        return false;
    }
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        if (!quiet) {
            log(MURMEX_LOG_ERROR, "moonshine_streaming kv_cache: ggml_init failed");
        }
        return false;
    }
    const auto element = static_cast<ggml_type>(type);
    const int64_t rows = static_cast<int64_t>(n_layers) * batch * d;
    cache.self_k = ggml_new_tensor_1d(ctx, element, rows * n_ctx);
    cache.self_v = ggml_new_tensor_1d(ctx, element, rows * n_ctx);
    cache.cross_k = ggml_new_tensor_1d(ctx, element, rows * n_cross);
    cache.cross_v = ggml_new_tensor_1d(ctx, element, rows * n_cross);
    ggml_set_name(cache.self_k, "kv_self_k");
    ggml_set_name(cache.self_v, "kv_self_v");
    ggml_set_name(cache.cross_k, "kv_cross_k");
    ggml_set_name(cache.cross_v, "kv_cross_v");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        if (!quiet) {
            log(MURMEX_LOG_ERROR, "moonshine_streaming kv_cache: buffer alloc failed");
        }
        ggml_free(ctx);
        cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.n_past = cache.n_past_copy = 0;
    cache.batch = batch;
    cache.cross_ready = false;
    return true;
}

bool supported_type(int type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
}

} // namespace

KvCache::~KvCache() {
    kv_cache_free(*this);
}

bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int n_layers,
                   int type) {
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    return allocate(cache, backend, n_ctx, n_cross, d, n_layers, type, 1, false);
}

bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d,
                           int n_layers, int type, int batch) {
    if (batch <= 1) {
        return kv_cache_init(cache, backend, n_ctx, n_cross, d, n_layers, type);
    }
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming kv_cache(batched): unsupported kv_type");
        return false;
    }
    return allocate(cache, backend, n_ctx, n_cross, d, n_layers, type, batch, true);
}

void kv_cache_free(KvCache & cache) {
    guarded_backend_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) {
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
    }
    cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
    cache.n_ctx = cache.n_cross = 0;
    cache.n_past = cache.n_past_copy = 0;
    cache.batch = 1;
    cache.cross_ready = false;
}

} // namespace murmex::moonshine_streaming

namespace murmex::moonshine_streaming {

murmex_status ensure_kv_cache(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                              int n_cross) {
    KvCache & kv = session.kv;
    const int type = session.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (kv.buffer != nullptr && kv.n_cross == n_cross) {
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    kv_cache_free(kv);
    const HParams & hp = model.hparams;
    const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (!kv_cache_init(kv, model.primary_backend, n_ctx, n_cross, hp.dec_d_model, hp.dec_n_layers, type)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
