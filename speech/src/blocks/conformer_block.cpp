// The FastConformer block with its streaming cache hooks.

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"

namespace murmex::conformer {

namespace {

void notify(NamingCallback naming, void * user, const char * step, ggml_tensor * t, ggml_context * ctx) {
    if (naming != nullptr) {
        naming(user, step, t, ctx);
    }
}

// The last `n` frames of [d, T, B] along time.
ggml_tensor * last_frames(ggml_context * ctx, ggml_tensor * x, int64_t n) {
    // This is a view, not a copy: with 10 frames and n = 4 it starts 6 rows in. n must not exceed
    // the frames in x, or the offset goes negative.
    return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (x->ne[1] - n) * x->nb[1]);
}

// Appends `fresh` to `cache` along time and queues the copy of the new cache content to `slot`.
ggml_tensor * append_to_cache(ggml_context * ctx, ggml_cgraph * side, ggml_tensor * cache,
                              ggml_tensor * fresh, ggml_tensor * slot) {
    ggml_tensor * all = ggml_concat(ctx, cache, fresh, 1);
    if (side != nullptr && slot != nullptr) {
        const int64_t n = cache->ne[1];
        // The slot keeps the length of the cache. With 4 cached frames, 6 fresh ones supply the
        // last 4 by themselves, while 2 fresh ones need the joined tensor, giving 2 old and 2 new
        // frames.
        ggml_tensor * src = fresh->ne[1] >= n ? last_frames(ctx, fresh, n) : last_frames(ctx, all, n);
        ggml_build_forward_expand(side, ggml_cpy(ctx, src, slot));
    }
    return all;
}

} // namespace

// Returns null if attention could not be built, so callers must check. The feed-forward steps add
// their own halved residual; attention and convolution return bare results that are added here.
ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const ConformerLayerWeights & w,
                    const BlockConfig & cfg, NamingCallback naming, void * naming_user) {
    ggml_tensor * x1 = feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_linear1_w, w.ff1_linear1_b,
                                    w.ff1_linear2_w, w.ff1_linear2_b);
    notify(naming, naming_user, "after_ff1", x1, ctx);

    ggml_tensor * h = graph::layer_norm(ctx, x1, w.attn_norm_w, w.attn_norm_b);
    ggml_tensor * att = nullptr;
    // Cached keys and values take precedence, but only when attn_cache is set too. In that mode
    // only the new frames are projected; the branch below caches the normalised input instead, so
    // its history passes through the projections again.
    if (cfg.attn_cache != nullptr && cfg.k_cache != nullptr && cfg.v_cache != nullptr) {
        ggml_tensor * k_new = graph::linear(ctx, h, w.k_w, w.k_b);
        ggml_tensor * v_new = graph::linear(ctx, h, w.v_w, w.v_b);
        ggml_tensor * k_all = append_to_cache(ctx, cfg.side_graph, cfg.k_cache, k_new, cfg.k_cache_out);
        ggml_tensor * v_all = append_to_cache(ctx, cfg.side_graph, cfg.v_cache, v_new, cfg.v_cache_out);
        att = rel_pos_mhsa(ctx, h, pos, w, cfg, nullptr, k_all, v_all);
    } else if (cfg.attn_cache != nullptr) {
        ggml_tensor * kv = append_to_cache(ctx, cfg.side_graph, cfg.attn_cache, h, cfg.attn_cache_out);
        att = rel_pos_mhsa(ctx, kv, pos, w, cfg, h, nullptr, nullptr);
    } else {
        att = rel_pos_mhsa(ctx, h, pos, w, cfg, nullptr, nullptr, nullptr);
    }
    // Cache copies may already be queued on the side graph at this point.
    if (att == nullptr) {
        return nullptr;
    }
    // The residual comes from x1, before normalisation, not from h.
    ggml_tensor * x2 = ggml_add(ctx, x1, att);
    notify(naming, naming_user, "after_attn", x2, ctx);

    ggml_tensor * c = graph::layer_norm(ctx, x2, w.conv_norm_w, w.conv_norm_b);
    ggml_tensor * x3 = ggml_add(ctx, x2, conv_module(ctx, c, w, cfg));
    notify(naming, naming_user, "after_conv", x3, ctx);

    ggml_tensor * x4 = feed_forward(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_linear1_w, w.ff2_linear1_b,
                                    w.ff2_linear2_w, w.ff2_linear2_b);
    notify(naming, naming_user, "after_ff2", x4, ctx);

    ggml_tensor * out = graph::layer_norm(ctx, x4, w.out_norm_w, w.out_norm_b);
    notify(naming, naming_user, "out", out, ctx);
    return out;
}

} // namespace murmex::conformer
