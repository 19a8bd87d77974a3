/*
 * Manages a key-value cache held as two flat tensors in one backend buffer, and works out the
 * capacity, mask and chunk length for prefill. init_cache does all the allocation; kv_grow builds
 * a second cache through it, copies the rows and moves the result over the old one. The struct
 * owns its context and buffer, and kv_free, which the destructor and move assignment also use,
 * nulls the pointers so that repeated calls do no harm. `used` is only reset or carried over here,
 * so it must be current when kv_grow reads it.
 */
#include "blocks/kv_cache.h"

#include "core/env.h"
#include "core/log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace murmex::causal_lm {

KvCache::~KvCache() {
    kv_free(*this);
}

// The member initialisers have already nulled the pointers, so the kv_free inside the assignment
// finds nothing to release.
KvCache::KvCache(KvCache && other) noexcept {
    *this = std::move(other);
}

KvCache & KvCache::operator=(KvCache && other) noexcept {
    // Without this test a self-move would free the very buffer it is about to keep.
    if (this != &other) {
        kv_free(*this);
        k = std::exchange(other.k, nullptr);
        v = std::exchange(other.v, nullptr);
        context = std::exchange(other.context, nullptr);
        buffer = std::exchange(other.buffer, nullptr);
        capacity = std::exchange(other.capacity, 0);
        used = std::exchange(other.used, 0);
        second_counter = std::exchange(other.second_counter, 0);
        batch = std::exchange(other.batch, 0);
    }
    return *this;
}

namespace {

bool init_cache(KvCache & cache, ggml_backend_t backend, int capacity, int factor_a, int factor_b, int layers,
                int slots, int type, bool batched) {
    const char * who = batched ? "causal_lm kv_init_batched" : "causal_lm kv_init";
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log(MURMEX_LOG_ERROR, "%s: unsupported kv_type=%d", who, type);
        return false;
    }
    // Comes after the type check, so an unsupported type leaves the old cache intact, whereas a
    // failed allocation further down leaves it empty.
    kv_free(cache);
    ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    // Widening the first factor makes the whole product 64-bit: 32768 × 8 × 128 × 40 layers × 2
    // slots is 2,684,354,560, too large for an int.
    const int64_t n = static_cast<int64_t>(capacity) * factor_a * factor_b * layers * slots;
    ggml_tensor * k = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(type), n);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(type), n);
    ggml_set_name(k, batched ? "kv_self_k_batched" : "kv_self_k");
    ggml_set_name(v, batched ? "kv_self_v_batched" : "kv_self_v");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: buffer alloc failed", who);
        // The cache does not own ctx yet, so it has to be freed here.
        ggml_free(ctx);
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    cache.k = k;
    cache.v = v;
    cache.context = ctx;
    cache.buffer = buffer;
    cache.capacity = capacity;
    cache.used = 0;
    cache.second_counter = 0;
    cache.batch = slots;
    return true;
}

} // namespace

bool kv_init(KvCache & cache, ggml_backend_t backend, int capacity, int factor_a, int factor_b, int layers,
             int type) {
    return init_cache(cache, backend, capacity, factor_a, factor_b, layers, 1, type, false);
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int capacity, int factor_a, int factor_b,
                     int layers, int slots, int type) {
    // One slot or fewer gives a plain cache with batch 1, which kv_grow still accepts.
    if (slots <= 1) {
        return kv_init(cache, backend, capacity, factor_a, factor_b, layers, type);
    }
    return init_cache(cache, backend, capacity, factor_a, factor_b, layers, slots, type, true);
}

bool kv_grow(KvCache & cache, ggml_backend_t backend, int new_capacity, int factor_a, int factor_b,
             int layers) {
    // False covers a cache that is already large enough as well as a failure; in both cases the
    // cache is unchanged. The factors and layer count must equal those given at init, since the
    // cache does not store them.
    if (cache.k == nullptr || cache.v == nullptr || cache.batch > 1 || cache.capacity >= new_capacity) {
        return false;
    }
    KvCache grown;
    const bool ok = kv_init(grown, backend, new_capacity, factor_a, factor_b, layers, cache.k->type);
    if (!ok) {
        return false;
    }
    const size_t row = static_cast<size_t>(factor_a) * factor_b * ggml_type_size(cache.k->type);
    const size_t rows = static_cast<size_t>(std::min(cache.capacity, cache.used));
    std::vector<uint8_t> host(rows * row);
    for (int layer = 0; layer < layers; ++layer) {
        // Layers start capacity rows apart, so each must be copied on its own: growing from 1024
        // to 2048 moves layer 3 from row 3072 to row 6144. Only the used rows go through the host
        // buffer.
        const size_t src = static_cast<size_t>(layer) * cache.capacity * row;
        const size_t dst = static_cast<size_t>(layer) * new_capacity * row;
        for (auto [from, to] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
            if (!host.empty()) {
                ggml_backend_tensor_get(from, host.data(), src, host.size());
                ggml_backend_tensor_set(to, host.data(), dst, host.size());
            }
        }
    }
    grown.used = cache.used;
    grown.second_counter = cache.second_counter;
    // The old buffer lives until this move, so both caches take up memory during the copy. k and v
    // are new tensors afterwards, and graphs built on the old ones must be rebuilt.
    cache = std::move(grown);
    return ok;
}

// capacity and batch keep their values, so test k or buffer to tell whether a cache is allocated.
void kv_free(KvCache & cache) {
    if (cache.buffer != nullptr) {
        ggml_backend_buffer_free(cache.buffer);
    }
    if (cache.context != nullptr) {
        ggml_free(cache.context);
    }
    cache.buffer = nullptr;
    cache.context = nullptr;
    cache.k = nullptr;
    cache.v = nullptr;
    cache.used = 0;
    cache.second_counter = 0;
}

int kv_capacity(int positions, int cap) {
    if (cap <= 0) {
        return 0;
    }
    // Sizes step through 1024, 2048 and 4096, then multiples of 4096: 1500 gives 2048 and 5000
    // gives 8192. The cap wins, so 5000 with a cap of 6000 gives 6000, and a cap below `positions`
    // gives fewer rows than asked for. 64-bit arithmetic keeps the rounding from overflowing.
    const int64_t n = positions;
    int64_t capacity = 4096;
    if (n > 4096) {
        capacity = (n + 4095) / 4096 * 4096;
    } else if (n <= 1024) {
        capacity = 1024;
    } else if (n <= 2048) {
        capacity = 2048;
    }
    return static_cast<int>(std::min<int64_t>(capacity, cap));
}

bool prefill_mask(ggml_fp16_t * buffer, int width, int chunk, int n_past) {
    if (buffer == nullptr || width <= 0 || chunk <= 0 || n_past < 0 || width < chunk + n_past) {
        log(MURMEX_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
            width, chunk, n_past);
        return false;
    }
    // Added to attention scores before a softmax, 0 leaves a score alone and -inf reduces its
    // weight to zero.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < chunk; ++i) {
        ggml_fp16_t * row = buffer + static_cast<size_t>(i) * width;
        for (int j = 0; j < width; ++j) {
            // With n_past = 2, chunk = 3 and width = 6, row 0 opens columns 0 to 2, row 2 opens 0
            // to 4, and column 5 stays closed throughout.
            row[j] = j <= n_past + i ? open : closed;
        }
    }
    return true;
}

int prefill_chunk_size() {
    const char * value = getenv_nonempty("MURMEX_PREFILL_CHUNK");
    if (value == nullptr) {
        return prefill_chunk_default;
    }
    // strtol sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    char * end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // `end != value` rejects text without digits, and `*end` rejects trailing characters, as in
    // "512k".
    if (errno == 0 && end != value && *end == '\0' && n >= 1 && n <= prefill_chunk_max) {
        return static_cast<int>(n);
    }
    log(MURMEX_LOG_WARN, "MURMEX_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, prefill_chunk_max,
        prefill_chunk_default);
    return prefill_chunk_default;
}

} // namespace murmex::causal_lm
