/*
 * Builds the ggml graph of one pre-norm decoder layer with rotary positions, grouped key-value
 * heads and a persistent key-value cache. Each entry point checks its arguments, projects the
 * tokens, writes the new keys and values to the cache, attends over views of the written tensors
 * and ends with the feed-forward part. The cache is ordered by layer, then slot, then row, one row
 * per token. Nothing is computed until the graph runs, and a failed check returns null before a
 * node is added.
 */
#include "blocks/causal_lm_block.h"

#include "blocks/graph_ops.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace murmex::causal_lm {

namespace {

using graph::mul_mat_f32;

// N counts the tokens of all sequences together. q and k are already rotated, v is not.
struct Qkv {
    ggml_tensor * q; // [hd, H, N]
    ggml_tensor * k; // [hd, Hkv, N]
    ggml_tensor * v; // [hd, Hkv, N]
};

// Rotates along the first dimension and takes one position per index of the third, so t must still
// be [hd, heads, N]. With a frequency scale of 1, an extension factor of 0 and an attention factor
// of 1 this is plain RoPE, and the last two values (32 and 1) have no effect.
ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * positions, const BlockParams & p) {
    return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig,
                         p.rope_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// x [emb, N] with N tokens, positions I32 [N].
Qkv project(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w, const BlockParams & p,
            ggml_tensor * positions) {
    const int64_t n = x->ne[1];
    // ggml_rope_ext accepts only a vector. Positions shaped [T, B] flatten in the same order as
    // the tokens of x.
    if (!ggml_is_vector(positions)) {
        positions = ggml_reshape_1d(ctx, positions, ggml_nelements(positions));
    }
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm);
    ggml_tensor * q = ggml_reshape_3d(ctx, mul_mat_f32(ctx, w.q, h), p.head_dim, p.n_heads, n);
    ggml_tensor * k = ggml_reshape_3d(ctx, mul_mat_f32(ctx, w.k, h), p.head_dim, p.n_kv_heads, n);
    ggml_tensor * v = ggml_reshape_3d(ctx, mul_mat_f32(ctx, w.v, h), p.head_dim, p.n_kv_heads, n);
    // The optional norms come after the split into heads, so each head is normalised over its own
    // hd values, and before the rotation, which mixes components that the weights scale
    // separately.
    if (w.q_norm != nullptr) {
        q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.rms_eps), w.q_norm);
    }
    if (w.k_norm != nullptr) {
        k = ggml_mul(ctx, ggml_rms_norm(ctx, k, p.rms_eps), w.k_norm);
    }
    return {rope(ctx, q, positions, p), rope(ctx, k, positions, p), v};
}

// Key-value heads repeated so that query head h uses head h / (H / Hkv). t is [a, b, Hkv, B].
ggml_tensor * repeat_groups(ggml_context * ctx, ggml_tensor * t, int64_t n_heads) {
    const int64_t n_kv = t->ne[2];
    if (n_kv == n_heads) {
        return t;
    }
    // Example with H = 8, Hkv = 2: [a, b, 2, B] becomes [a, b, 1, 2B], is repeated to [a, b, 4,
    // 2B] and reshaped to [a, b, 8, B], giving head order 0 0 0 0 1 1 1 1. Repeating the head
    // dimension directly would give 0 1 0 1 and pair queries with the wrong keys. `cache_ready`
    // has ensured that the division is exact.
    const int64_t group = n_heads / n_kv;
    const int64_t batch = t->ne[3];
    ggml_tensor * r = ggml_reshape_4d(ctx, t, t->ne[0], t->ne[1], 1, n_kv * batch);
    r = ggml_repeat_4d(ctx, r, t->ne[0], t->ne[1], group, n_kv * batch);
    return ggml_reshape_4d(ctx, r, t->ne[0], t->ne[1], n_heads, batch);
}

// q [hd, H, T, B]; k, v views of the cache [hd, Hkv, n, B]. Returns [H*hd, T, B].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                        ggml_tensor * mask, const BlockParams & p, bool flash) {
    // An `attn_scale` of zero or less selects the usual 1/sqrt(hd), for example 0.125 for hd = 64.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const int64_t t = q->ne[2];
    const int64_t batch = q->ne[3];
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [hd, T, H, B]
    ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3); // [hd, n, Hkv, B]
    // The fused operator matches grouped key-value heads to the query heads itself, so nothing is
    // repeated, and its result already has heads before tokens, so a reshape is enough.
    if (flash) {
        ggml_tensor * vp = ggml_permute(ctx, v, 0, 2, 1, 3);
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, kp, vp, mask, scale, 0.0f, 0.0f); // [hd, H, T, B]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, out, p.head_dim * p.n_heads, t, batch);
    }
    // The permuted view is not contiguous, and the reshapes in `repeat_groups` need contiguous
    // data.
    ggml_tensor * kc = repeat_groups(ctx, ggml_cont(ctx, kp), p.n_heads);
    // The values are transposed to put the n cache rows first, the dimension that ggml_mul_mat
    // sums over against `probs`.
    ggml_tensor * vt =
        repeat_groups(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)), p.n_heads); // [n, hd, H, B]
    ggml_tensor * scores = ggml_mul_mat(ctx, kc, qp);                                    // [n, T, H, B]
    // The scale is applied to the scores before the mask is added, and the softmax runs over the n
    // cache rows.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs); // [hd, T, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, out, p.head_dim * p.n_heads, t, batch);
}

// A factor of 1 adds no node to the graph.
ggml_tensor * residual(ggml_context * ctx, ggml_tensor * branch, const BlockParams & p) {
    return p.residual_scale == 1.0f ? branch : ggml_scale(ctx, branch, p.residual_scale);
}

// Residual, feed-forward and residual; x [emb, N], attn [H*hd, N].
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, ggml_tensor * attn, const LayerWeights & w,
                     const BlockParams & p, bool last_only) {
    x = ggml_add(ctx, x, residual(ctx, mul_mat_f32(ctx, w.o, attn), p));
    // The cut comes after attention, so the cache still receives every token. Only the
    // feed-forward work is saved, and the result is [emb, 1].
    if (last_only && x->ne[1] > 1) {
        x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]);
    }
    ggml_tensor * g = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.ffn_norm);
    if (w.ffn_in_scale != nullptr) {
        g = ggml_mul(ctx, g, w.ffn_in_scale);
    }
    // `gate_up` yields gate and value side by side in one product. ggml_swiglu multiplies the SiLU
    // of the first half by the second, so `down` takes half the output width of `gate_up`.
    ggml_tensor * h = ggml_swiglu(ctx, mul_mat_f32(ctx, w.gate_up, g));
    return ggml_add(ctx, x, residual(ctx, mul_mat_f32(ctx, w.down, h), p));
}

// Bytes of one token over all key-value heads: Hkv = 2, hd = 64 in F16 give 256. The type of
// `cache.k` also sets the strides used for `cache.v`, so both need the same type, one that is not
// block-quantised.
size_t row_bytes(const KvCache & cache, const BlockParams & p) {
    return static_cast<size_t>(p.n_kv_heads) * p.head_dim * ggml_type_size(cache.k->type);
}

// Byte offset of the block of `slot` in `layer`.
size_t block_offset(const KvCache & cache, const BlockParams & p, int layer, int slot, int n_slots) {
    // With 4 slots, layer 2 and slot 1 select block 2 * 4 + 1 = 9. The slot count is part of the
    // layout: a block is found again only with the count it was written with.
    return (static_cast<size_t>(slot) + static_cast<size_t>(n_slots) * layer) * cache.capacity *
           row_bytes(cache, p);
}

// [hd, Hkv, n, B] view over rows 0 .. n-1 of each of B consecutive slot blocks starting at `base`.
ggml_tensor * cache_rows_view(ggml_context * ctx, ggml_tensor * t, const KvCache & cache,
                              const BlockParams & p, int64_t n, int64_t batch, size_t base) {
    // The outermost stride is the full capacity, not n, so each sequence starts at its own block
    // and the rows past n are skipped.
    const size_t es = ggml_type_size(t->type);
    const size_t row = row_bytes(cache, p);
    return ggml_view_4d(ctx, t, p.head_dim, p.n_kv_heads, n, batch, p.head_dim * es, row,
                        cache.capacity * row, base);
}

bool cache_ready(const KvCache & cache, const BlockParams & p, int layer, const char * who) {
    // The order matters: both head counts are known to be positive before the remainder is taken.
    if (cache.k == nullptr || cache.v == nullptr || layer < 0 || p.n_heads <= 0 || p.n_kv_heads <= 0 ||
        p.n_heads % p.n_kv_heads != 0) {
        log(MURMEX_LOG_ERROR, "causal_lm %s: no cache or bad head geometry", who);
        return false;
    }
    // Capacity 512, 2 slots and layer 3 need 4 * 2 * 512 = 4096 rows. Only `cache.k` is measured,
    // so `cache.v` must be equally large. A batch below 1 counts as one slot.
    const int64_t rows = ggml_nelements(cache.k) / (static_cast<int64_t>(p.n_kv_heads) * p.head_dim);
    if (static_cast<int64_t>(layer + 1) * std::max(cache.batch, 1) * cache.capacity > rows) {
        log(MURMEX_LOG_ERROR, "causal_lm %s: layer %d is outside the cache", who, layer);
        return false;
    }
    return true;
}

// Used for the tokens written as well as the rows attended; zero is refused too.
bool rows_fit(int n, const KvCache & cache, const char * who) {
    if (n <= 0 || n > cache.capacity) {
        log(MURMEX_LOG_ERROR, "causal_lm %s: %d cache rows do not fit the capacity %d", who, n,
            cache.capacity);
        return false;
    }
    return true;
}

// A null mask is accepted and means that all n_kv rows are attended. Only the width is compared.
bool mask_fits(const ggml_tensor * mask, int n_kv, const char * who) {
    if (mask != nullptr && mask->ne[0] != n_kv) {
        log(MURMEX_LOG_ERROR, "causal_lm %s: mask width %lld differs from the %d rows attended", who,
            static_cast<long long>(mask->ne[0]), n_kv);
        return false;
    }
    return true;
}

// Writes `rows` of k, v ([hd, Hkv, T, B] flattened to [W, T, B]) into the layer block [W, cap, B] at the
// row indexes; returns the written cache tensors (views) so reads depend on the writes.
struct Written {
    ggml_tensor * k;
    ggml_tensor * v;
};

// The destination starts at slot 0 and covers `batch` consecutive slots.
Written write_rows(ggml_context * ctx, ggml_cgraph * gf, const KvCache & cache, const BlockParams & p,
                   int layer, int n_slots, int64_t batch, const Qkv & qkv, int64_t t, ggml_tensor * rows) {
    const int64_t w = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
    const size_t row = row_bytes(cache, p);
    const size_t base = block_offset(cache, p, layer, 0, n_slots);
    // One list of rows per slot, counted from the start of that slot's block. With T = 1 and B =
    // 2, rows {5, 9} write row 5 of slot 0 and row 9 of slot 1.
    ggml_tensor * idx = ggml_reshape_2d(ctx, rows, t, batch);
    Written out{};
    ggml_tensor * const * srcs[2] = {&qkv.k, &qkv.v};
    ggml_tensor * dsts[2] = {cache.k, cache.v};
    ggml_tensor * results[2] = {};
    for (int i = 0; i < 2; ++i) {
        ggml_tensor * dst =
            ggml_view_3d(ctx, dsts[i], w, cache.capacity, batch, row, cache.capacity * row, base);
        ggml_tensor * src = ggml_reshape_3d(ctx, *srcs[i], w, t, batch);
        results[i] = ggml_set_rows(ctx, dst, src, idx);
        // Expanding here places the write in the graph ahead of the attention nodes built later.
        ggml_build_forward_expand(gf, results[i]);
    }
    out.k = results[0];
    out.v = results[1];
    return out;
}

// Offset 0 is the start of the layer block because `written` is a view that begins there. n may
// exceed the rows just written, which brings in those of earlier calls.
ggml_tensor * read_view(ggml_context * ctx, ggml_tensor * written, const BlockParams & p, int64_t n,
                        int64_t batch, const KvCache & cache) {
    const size_t es = ggml_type_size(written->type);
    const size_t row = row_bytes(cache, p);
    return ggml_view_4d(ctx, written, p.head_dim, p.n_kv_heads, n, batch, p.head_dim * es, row,
                        cache.capacity * row, 0);
}

} // namespace

// Fills rows 0 .. n_tokens-1 of a single slot, replacing what they held, and attends over exactly
// those rows.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                            const BlockParams & p, const KvCache & cache, int layer, int n_tokens,
                            ggml_tensor * mask, ggml_tensor * positions, uint64_t flags, int n_slots) {
    // The upper 32 bits of `flags` carry the slot, so the switches must stay below bit 32: (2 <<
    // 32) | prefill_flash means slot 2 with flash attention.
    const int64_t slot = static_cast<int64_t>(flags >> 32);
    const int slots = n_slots < 1 ? 1 : n_slots;
    if (!cache_ready(cache, p, layer, "block_prefill") || !rows_fit(n_tokens, cache, "block_prefill") ||
        !mask_fits(mask, n_tokens, "block_prefill")) {
        return nullptr;
    }
    // `cache_ready` has measured the cache for `cache.batch` slots per layer, so a larger count
    // could reach past its end.
    if (slot >= slots || slots > std::max(cache.batch, 1)) {
        log(MURMEX_LOG_ERROR, "causal_lm block_prefill: slot %lld is outside the %d slots of the cache",
            static_cast<long long>(slot), std::max(cache.batch, 1));
        return nullptr;
    }
    const bool flash = (flags & prefill_flash) != 0;
    const Qkv qkv = project(ctx, x, w, p, positions);
    const int64_t wd = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
    const size_t row = row_bytes(cache, p);
    const size_t base = block_offset(cache, p, layer, static_cast<int>(slot), slots);
    ggml_tensor * kd = ggml_view_2d(ctx, cache.k, wd, n_tokens, row, base);
    ggml_tensor * vd = ggml_view_2d(ctx, cache.v, wd, n_tokens, row, base);
    // The rows are adjacent, so a plain copy does without row indexes. It also converts to the
    // type of the cache.
    ggml_tensor * kw = ggml_cpy(ctx, ggml_reshape_2d(ctx, qkv.k, wd, n_tokens), kd);
    ggml_tensor * vw = ggml_cpy(ctx, ggml_reshape_2d(ctx, qkv.v, wd, n_tokens), vd);
    ggml_build_forward_expand(gf, kw);
    ggml_build_forward_expand(gf, vw);
    // Reading through the result of the copy, not through `cache.k`, makes attention depend on the
    // write.
    ggml_tensor * k = cache_rows_view(ctx, kw, cache, p, n_tokens, 1, 0);
    ggml_tensor * v = cache_rows_view(ctx, vw, cache, p, n_tokens, 1, 0);
    ggml_tensor * q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_heads, n_tokens, 1);
    ggml_tensor * att = attention(ctx, q, k, v, mask, p, flash);
    return finish(ctx, x, ggml_reshape_2d(ctx, att, att->ne[0], n_tokens), w, p,
                  (flags & prefill_last_only) != 0);
}

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                         const BlockParams & p, const KvCache & cache, int layer, int n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * cache_rows, bool flash) {
    return block_chunk(ctx, gf, x, w, p, cache, layer, 1, n_kv, mask, positions, cache_rows, flash);
}

// Appends to slot 0 only, at the rows the caller names. After a prefill of 10 tokens, a chunk of 3
// would use rows 10, 11, 12 and n_kv = 13, so that the new tokens are among the rows attended.
ggml_tensor * block_chunk(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                          const BlockParams & p, const KvCache & cache, int layer, int n_tokens, int n_kv,
                          ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * cache_rows, bool flash) {
    const char * who = n_tokens == 1 ? "block_step" : "block_chunk";
    if (!cache_ready(cache, p, layer, who) || !rows_fit(n_kv, cache, who) ||
        !rows_fit(n_tokens, cache, who) || !mask_fits(mask, n_kv, who)) {
        return nullptr;
    }
    const Qkv qkv = project(ctx, x, w, p, positions);
    // The stride between layers covers all slots of the cache even though one is written.
    const int slots = std::max(cache.batch, 1);
    const Written wr = write_rows(ctx, gf, cache, p, layer, slots, 1, qkv, n_tokens, cache_rows);
    ggml_tensor * k = read_view(ctx, wr.k, p, n_kv, 1, cache);
    ggml_tensor * v = read_view(ctx, wr.v, p, n_kv, 1, cache);
    ggml_tensor * q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_heads, n_tokens, 1);
    ggml_tensor * att = attention(ctx, q, k, v, mask, p, flash);
    return finish(ctx, x, ggml_reshape_2d(ctx, att, att->ne[0], n_tokens), w, p, false);
}

namespace {

ggml_tensor * batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerWeights & w,
                      const BlockParams & p, const KvCache & cache, int layer, int n_tokens, int n_kv,
                      int n_batch, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * cache_rows,
                      bool flash, const char * who) {
    // Only the flash path is offered for several sequences, and the request is refused instead of
    // switched silently.
    if (!flash) {
        log(MURMEX_LOG_ERROR, n_tokens == 1 ? "causal_lm block_step_batched: non-flash path unsupported"
                                            : "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    if (!cache_ready(cache, p, layer, who) || !rows_fit(n_kv, cache, who) ||
        !rows_fit(n_tokens, cache, who) || !mask_fits(mask, n_kv, who)) {
        return nullptr;
    }
    // Fewer sequences than slots are allowed; they occupy slots 0 .. n_batch-1.
    if (n_batch < 1 || n_batch > std::max(cache.batch, 1)) {
        log(MURMEX_LOG_ERROR, "causal_lm %s: %d slots exceed the %d slots of the cache", who, n_batch,
            std::max(cache.batch, 1));
        return nullptr;
    }
    const int64_t emb = x->ne[0];
    // Projection and feed-forward treat tokens independently, so the sequences are laid end to
    // end: T = 4 and B = 2 give 8 columns, the first 4 from sequence 0. Only the cache and
    // attention need them apart.
    ggml_tensor * x2 = ggml_reshape_2d(ctx, x, emb, static_cast<int64_t>(n_tokens) * n_batch);
    const Qkv qkv = project(ctx, x2, w, p, positions);
    const Written wr =
        write_rows(ctx, gf, cache, p, layer, std::max(cache.batch, 1), n_batch, qkv, n_tokens, cache_rows);
    ggml_tensor * k = read_view(ctx, wr.k, p, n_kv, n_batch, cache);
    ggml_tensor * v = read_view(ctx, wr.v, p, n_kv, n_batch, cache);
    ggml_tensor * q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_heads, n_tokens, n_batch);
    ggml_tensor * att = attention(ctx, q, k, v, mask, p, true);
    ggml_tensor * out =
        finish(ctx, x2, ggml_reshape_2d(ctx, att, att->ne[0], static_cast<int64_t>(n_tokens) * n_batch), w, p,
               false);
    // With one token the result stays [emb, B], for a prefill of length 1 as well; otherwise it is
    // [emb, T, B].
    return n_tokens == 1 ? out : ggml_reshape_3d(ctx, out, emb, n_tokens, n_batch);
}

} // namespace

// Each sequence advances by one token, at its own row from `cache_rows`.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                 const LayerWeights & w, const BlockParams & p, const KvCache & cache,
                                 int layer, int n_kv, int n_batch, ggml_tensor * mask,
                                 ggml_tensor * positions, ggml_tensor * cache_rows, bool flash) {
    return batched(ctx, gf, x, w, p, cache, layer, 1, n_kv, n_batch, mask, positions, cache_rows, flash,
                   "block_step_batched");
}

// n_tokens is also passed as the number of rows attended, so `cache_rows` should name rows below
// n_tokens; anything written further on would not be seen by this call.
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                    const LayerWeights & w, const BlockParams & p, const KvCache & cache,
                                    int layer, int n_tokens, int n_batch, ggml_tensor * mask,
                                    ggml_tensor * positions, ggml_tensor * cache_rows, bool flash) {
    return batched(ctx, gf, x, w, p, cache, layer, n_tokens, n_tokens, n_batch, mask, positions, cache_rows,
                   flash, "block_prefill_batched");
}

} // namespace murmex::causal_lm
