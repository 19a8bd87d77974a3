/*
 * Allocates and frees the tensors that keep the decoder's self-attention and cross-attention keys
 * and values. Both init calls check the element type and then share one allocation routine, which
 * empties the cache first, so a cache can be initialised again at another size. The four tensors
 * are flat, lie in one backend buffer and hold all layers and batch entries. Freeing puts the
 * fields back to their empty state, so the destructor may follow an explicit free.
 */
#include "arch/moonshine/moonshine.h"

#include "core/backend_teardown.h"
#include "core/log.h"

namespace murmex::moonshine {
namespace {

// The cache is emptied before the arguments are tested, so a failed call leaves an empty cache and
// not the old one. The cross rows may be wider than d but not narrower.
bool allocate(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int64_t d_cross,
              int n_layers, int type, int batch, bool quiet) {
    kv_cache_free(cache);
    if (backend == nullptr || n_ctx < 1 || n_cross < 1 || d < 1 || d_cross < d || n_layers < 1 || batch < 1) {
        return false;
    }
    // The context holds only the headers of the four tensors, since no_alloc is true; a further
    // tensor needs a larger count here.
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        if (!quiet) {
            log(MURMEX_LOG_ERROR, "moonshine kv_cache: ggml_init failed");
        }
        return false;
    }
    const auto element = static_cast<ggml_type>(type);
    // The cast makes the whole product 64-bit. For 8 layers, batch 1, d 416 and 448 positions,
    // each self tensor has 8 * 416 * 448 = 1490944 elements.
    const int64_t rows = static_cast<int64_t>(n_layers) * batch * d;
    cache.self_k = ggml_new_tensor_1d(ctx, element, rows * n_ctx);
    cache.self_v = ggml_new_tensor_1d(ctx, element, rows * n_ctx);
    const int64_t cross_rows = static_cast<int64_t>(n_layers) * batch * d_cross;
    cache.cross_k = ggml_new_tensor_1d(ctx, element, cross_rows * n_cross);
    cache.cross_v = ggml_new_tensor_1d(ctx, element, cross_rows * n_cross);
    ggml_set_name(cache.self_k, "kv_self_k");
    ggml_set_name(cache.self_v, "kv_self_v");
    ggml_set_name(cache.cross_k, "kv_cross_k");
    ggml_set_name(cache.cross_v, "kv_cross_v");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        if (!quiet) {
            log(MURMEX_LOG_ERROR, "moonshine kv_cache: buffer alloc failed");
        }
        ggml_free(ctx);
        // The pointers led into the context just freed, and the cache does not own that context
        // yet, so they are cleared here.
        cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.cross_d = d_cross;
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
                   int type, int64_t d_cross) {
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    return allocate(cache, backend, n_ctx, n_cross, d, d_cross > 0 ? d_cross : d, n_layers, type, 1, false);
}

// A batch of 1 or less becomes an ordinary single cache. For larger batches a failed allocation is
// not logged, so the caller learns of it only from the return value.
bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d,
                           int n_layers, int type, int batch, int64_t d_cross) {
    if (batch <= 1) {
        return kv_cache_init(cache, backend, n_ctx, n_cross, d, n_layers, type, d_cross);
    }
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "moonshine kv_cache(batched): unsupported kv_type");
        return false;
    }
    return allocate(cache, backend, n_ctx, n_cross, d, d_cross > 0 ? d_cross : d, n_layers, type, batch,
                    true);
}

// Also runs on a cache that holds nothing, as allocate calls it before each allocation.
void kv_cache_free(KvCache & cache) {
    guarded_backend_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) {
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
    }
    cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
    cache.n_ctx = cache.n_cross = 0;
    cache.cross_d = 0;
    cache.n_past = cache.n_past_copy = 0;
    cache.batch = 1;
    cache.cross_ready = false;
}

} // namespace murmex::moonshine

namespace murmex::moonshine {

// The cache member frees its own tensors.
MoonshineSession::~MoonshineSession() = default;

} // namespace murmex::moonshine
