#pragma once

// The key-value caches a decoder-only language model's session keeps: the one it opens with, the single
// cache a run clears or regrows to its window, and the batched cache of a run over many utterances. A
// failed allocation is logged under the family's name with the geometry it asked for.

#include "blocks/kv_cache.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <cstdint>

namespace murmex::causal_lm {

struct CacheGeometry {
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    int type = 0; // ggml type: F32 or F16
};

// F32 for the session's kv_type 1, else F16.
int cache_type(int32_t kv_type);

// A new cache of `positions`.
murmex_status open_cache(KvCache & kv, ggml_backend_t backend, int32_t positions, const CacheGeometry & g,
                         const char * family);

// The single cache, cleared, holding at least `positions` (regrown when it holds fewer).
murmex_status prepare_cache(KvCache & kv, ggml_backend_t backend, int32_t positions, const CacheGeometry & g,
                            const char * family);

// The cache of `batch` sequences of `positions` each, cleared; allocated again unless `kept_batch` and
// `kept_positions` (what it was last allocated for, 0 after a failure) already match.
murmex_status prepare_batched_cache(KvCache & kv, int32_t & kept_batch, int32_t & kept_positions,
                                    ggml_backend_t backend, int32_t batch, int32_t positions,
                                    const CacheGeometry & g, const char * family);

} // namespace murmex::causal_lm
