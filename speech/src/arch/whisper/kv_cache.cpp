/*
 * Manages the memory a Whisper session keeps between steps: the decoder's self- and
 * cross-attention caches, the encoder output and the context in which graphs are built. Each init
 * function first frees what its object held, then allocates. For the caches and the encoder
 * output, ggml contexts hold only tensor descriptors and a separate backend buffer holds the data,
 * so both must be released together.
 */
#include "arch/whisper/whisper.h"

#include "core/backend_teardown.h"
#include "core/log.h"

#include <limits>

namespace murmex::whisper {
namespace {

// a × b × c × d in 64 bits; false when it overflows or a factor is not positive.
bool checked_product(int64_t a, int64_t b, int64_t c, int64_t d, int64_t & out) {
    const int64_t factors[] = {a, b, c, d};
    int64_t p = 1;
    for (const int64_t f : factors) {
        // Dividing the maximum by the factor tests for overflow before multiplying, because a
        // signed overflow could not be detected afterwards.
        if (f < 1 || p > std::numeric_limits<int64_t>::max() / f) {
            return false;
        }
        p *= f;
    }
    out = p;
    return true;
}

// Expects a cache that has just been freed. The scalar fields and ownership are set only after
// every allocation has succeeded, so a failure leaves the cache empty and needs no clean-up by the
// caller.
bool allocate(KvCache & cache, ggml_backend_t backend, int n_self, int n_cross, int n_cross_padded, int d,
              int n_layers, int batch, int type, bool batched) {
    const char * label = batched ? "whisper kv_cache(batched)" : "whisper kv_cache";
    int64_t self_elems = 0;
    int64_t cross_elems = 0;
    if (backend == nullptr || !checked_product(n_layers, d, n_self, batch, self_elems) ||
        !checked_product(n_layers, d, n_cross_padded, batch, cross_elems)) {
        log(MURMEX_LOG_ERROR, "%s: invalid sizes (layers=%d d=%d self=%d cross=%d batch=%d)", label, n_layers,
            d, n_self, n_cross_padded, batch);
        return false;
    }
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_init failed", label);
        return false;
    }
    const auto element = static_cast<ggml_type>(type);
    // Each cache is one flat tensor for all layers and batch entries. With 6 layers, d 512, 448
    // positions and batch 1 it holds 6 * 512 * 448 = 1376256 elements.
    cache.self_k = ggml_new_tensor_1d(ctx, element, self_elems);
    cache.self_v = ggml_new_tensor_1d(ctx, element, self_elems);
    cache.cross_k = ggml_new_tensor_1d(ctx, element, cross_elems);
    cache.cross_v = ggml_new_tensor_1d(ctx, element, cross_elems);
    ggml_set_name(cache.self_k, batched ? "kv_self_k_b" : "kv_self_k");
    ggml_set_name(cache.self_v, batched ? "kv_self_v_b" : "kv_self_v");
    ggml_set_name(cache.cross_k, batched ? "kv_cross_k_b" : "kv_cross_k");
    ggml_set_name(cache.cross_v, batched ? "kv_cross_v_b" : "kv_cross_v");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: buffer alloc failed", label);
        ggml_free(ctx);
        cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
        return false;
    }
    // A new buffer may hold leftover data. Clearing it gives unwritten positions, including the
    // cross-attention padding, a defined value of zero.
    ggml_backend_buffer_clear(buffer, 0);
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.n_ctx = n_self;
    cache.batch = batch;
    cache.n_cross = n_cross;
    cache.n_cross_padded = n_cross_padded;
    cache.n_past = cache.n_past_copy = 0;
    cache.cross_valid = false;
    return true;
}

bool supported_type(int type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
}

} // namespace

KvCache::~KvCache() {
    kv_cache_free(*this);
}

EncOut::~EncOut() {
    enc_out_free(*this);
}

WhisperSession::~WhisperSession() = default;

bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_self, int n_cross, int d, int n_layers,
                   int type) {
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    // Comes after the type check, so an unsupported type leaves the existing cache intact, while
    // later failures leave it empty.
    kv_cache_free(cache);
    // The upper limit keeps the rounding below from overflowing an int.
    if (n_cross < 1 || n_cross > std::numeric_limits<int32_t>::max() - 255) {
        log(MURMEX_LOG_ERROR, "whisper kv_cache: invalid cross length %d", n_cross);
        return false;
    }
    // Rounds up to a multiple of 256: 1500 becomes 1755 / 256 = 6 blocks, or 1536 positions, and
    // 1536 itself stays 1536.
    const int padded = (n_cross + 255) / 256 * 256;
    return allocate(cache, backend, n_self, n_cross, padded, d, n_layers, 1, type, false);
}

bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_self, int n_cross, int d,
                           int n_layers, int batch, int type) {
    // A batch of one, zero or less uses the single layout, which pads the cross length. The
    // batched layout does not pad and passes n_cross for both lengths, so readers must take the
    // stride from n_cross_padded.
    if (batch <= 1) {
        return kv_cache_init(cache, backend, n_self, n_cross, d, n_layers, type);
    }
    if (!supported_type(type)) {
        log(MURMEX_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", type);
        return false;
    }
    kv_cache_free(cache);
    return allocate(cache, backend, n_self, n_cross, n_cross, d, n_layers, batch, type, true);
}

// Puts every field it touches back to its empty state, so it can run before an init and again from
// the destructor without freeing twice.
void kv_cache_free(KvCache & cache) {
    guarded_backend_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) {
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
    }
    cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
    cache.n_ctx = cache.n_cross = cache.n_cross_padded = 0;
    cache.n_past = cache.n_past_copy = 0;
    cache.batch = 1;
    cache.cross_valid = false;
    cache.cross_cpu_layout = false;
}

// 1 forces F32 and 2 forces F16. Any other request follows the model: F32 if the first decoder
// layer's self-attention Q weight is F32, otherwise F16, which also covers quantized weights and a
// model without layers.
ggml_type choose_kv_type(const WhisperModel & model, int requested) {
    if (requested == 1) {
        return GGML_TYPE_F32;
    }
    if (requested == 2) {
        return GGML_TYPE_F16;
    }
    const auto & layers = model.weights.dec_layers;
    if (!layers.empty() && layers.front().self_q_w != nullptr &&
        layers.front().self_q_w->type == GGML_TYPE_F32) {
        return GGML_TYPE_F32;
    }
    return GGML_TYPE_F16;
}

// Holds d values for each of t positions as F32. The sizes d and t are set only on success and
// remain 0 after a failure.
bool enc_out_init(EncOut & out, ggml_backend_t backend, int d, int t) {
    enc_out_free(out);
    if (backend == nullptr || d < 1 || t < 1) {
        return false;
    }
    ggml_init_params params{ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(params);
    if (out.ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d, t);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (out.buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        ggml_free(out.ctx);
        out.ctx = nullptr;
        out.tensor = nullptr;
        return false;
    }
    out.d = d;
    out.t = t;
    return true;
}

void enc_out_free(EncOut & out) {
    guarded_backend_buffer_free(out.buffer);
    out.buffer = nullptr;
    if (out.ctx != nullptr) {
        ggml_free(out.ctx);
        out.ctx = nullptr;
    }
    out.tensor = nullptr;
    out.d = out.t = 0;
}

// Reuses the context when it is large enough and replaces it otherwise, so it never shrinks.
// Either way, tensors built in it earlier are invalid after this call.
bool ensure_compute_ctx(WhisperSession & session, size_t bytes) {
    if (session.compute_ctx != nullptr && session.compute_ctx_size >= bytes) {
        ggml_reset(session.compute_ctx);
        return true;
    }
    if (session.compute_ctx != nullptr) {
        ggml_free(session.compute_ctx);
        session.compute_ctx = nullptr;
    }
    // Zeroed before the attempt, so a failed ggml_init does not leave a size that no context
    // backs.
    session.compute_ctx_size = 0;
    ggml_init_params params{bytes, nullptr, true};
    session.compute_ctx = ggml_init(params);
    if (session.compute_ctx == nullptr) {
        return false;
    }
    session.compute_ctx_size = bytes;
    return true;
}

} // namespace murmex::whisper
