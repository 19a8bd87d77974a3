// Relative-position multi-head self-attention of the FastConformer (full, limited, chunked and windowed).

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace murmex::conformer {

namespace {

using graph::linear;

struct Heads {
    int64_t d;
    int64_t h;
    int64_t dk;
};

bool flash_kv_wants_f16(const BlockConfig & cfg, const ConformerLayerWeights & w) {
    if (cfg.flash_kv_type == flash_kv_f16) {
        return true;
    }
    return cfg.flash_kv_type == flash_kv_auto && (w.k_w == nullptr || w.k_w->type != GGML_TYPE_F32);
}

// The head-major K or V for the flash kernel: the cast to F16 writes the permuted view out in one copy.
ggml_tensor * cast_kv(ggml_context * ctx, ggml_tensor * t, bool f16) {
    if (f16 && t->type != GGML_TYPE_F16) {
        return ggml_cast(ctx, t, GGML_TYPE_F16);
    }
    return ggml_cont(ctx, t);
}

// [d, T, B] -> [dk, H, T, B], plus a per-head bias [dk, H] when given.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * x, const Heads & g, ggml_tensor * head_bias) {
    // A product's output is contiguous already and is only reshaped; a copy is made for views alone.
    ggml_tensor * packed = ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
    ggml_tensor * y = ggml_reshape_4d(ctx, packed, g.dk, g.h, x->ne[1], x->ne[2]);
    if (head_bias != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_4d(ctx, head_bias, g.dk, g.h, 1, 1));
    }
    return y;
}

// [dk, H, T, B] -> [dk, T, H, B]
ggml_tensor * time_by_head(ggml_context * ctx, ggml_tensor * x) {
    return ggml_permute(ctx, x, 0, 2, 1, 3);
}

// Shifted view r(j, i) = bd[j + n_q - 1 - i, i] over n_kv keys.
ggml_tensor * shifted_scores(ggml_context * ctx, ggml_tensor * bd, int64_t n_kv, int64_t n_q) {
    return ggml_view_4d(ctx, bd, n_kv, n_q, bd->ne[2], bd->ne[3], bd->nb[1] - bd->nb[0], bd->nb[2], bd->nb[3],
                        static_cast<size_t>(n_q - 1) * bd->nb[0]);
}

// p [d, P] read as `cols` columns when the tensor it views holds them (a session's projected positions
// carry spare columns past the last position), else null.
ggml_tensor * wider_view(ggml_context * ctx, ggml_tensor * p, int64_t cols) {
    if (p->view_src == nullptr || !ggml_is_contiguous(p) ||
        p->view_offs + static_cast<size_t>(cols) * p->nb[1] > ggml_nbytes(p->view_src)) {
        return nullptr;
    }
    return ggml_view_2d(ctx, p, p->ne[0], cols, p->nb[1], 0);
}

ggml_tensor * neg_inf_columns(ggml_context * ctx, int64_t n, const ggml_tensor * like) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill(ctx, t, -std::numeric_limits<float>::infinity());
}

// Widens a limited table of L + R + 1 columns to 2T - 1 by -inf columns (or drops columns).
ggml_tensor * widen_limited(ggml_context * ctx, ggml_tensor * bd, int64_t t_q, int left, int right) {
    const int64_t u = t_q - 1 - left;
    const int64_t v = t_q - 1 - right;
    int64_t drop_front = u < 0 ? -u : 0;
    int64_t drop_back = v < 0 ? -v : 0;
    if (drop_front > 0 || drop_back > 0) {
        bd = ggml_view_4d(ctx, bd, bd->ne[0] - drop_front - drop_back, bd->ne[1], bd->ne[2], bd->ne[3],
                          bd->nb[1], bd->nb[2], bd->nb[3], drop_front * bd->nb[0]);
    }
    if (u > 0) {
        bd = ggml_concat(ctx, neg_inf_columns(ctx, u, bd), bd, 0);
    }
    if (v > 0) {
        bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, v, bd), 0);
    }
    return bd;
}

// Attention of q [dk, Tq, H, B] over k, v [dk, Tkv, H, B] with an additive score bias [Tkv, Tq, H, B]
// (may be null); scale s. Returns [dk, H, Tq, B] contiguous.
ggml_tensor * attend_plain(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                           ggml_tensor * bias, float s) {
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);
    if (bias != nullptr) {
        scores = ggml_add(ctx, scores, bias);
    }
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [Tkv, dk, H, B]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);                    // [dk, Tq, H, B]
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
}

ggml_tensor * attend_flash(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                           ggml_tensor * mask_f16, float s) {
    return ggml_flash_attn_ext(ctx, q, k, v, mask_f16, s, 0.0f, 0.0f); // [dk, H, Tq, B]
}

ggml_tensor * scaled_f16(ggml_context * ctx, ggml_tensor * bias, float s) {
    return ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, bias), s), GGML_TYPE_F16);
}

ggml_tensor * output_projection(ggml_context * ctx, ggml_tensor * heads, const Heads & g,
                                const ConformerLayerWeights & w) {
    ggml_tensor * merged = ggml_reshape_3d(ctx, heads, g.d, heads->ne[2], heads->ne[3]);
    return linear(ctx, merged, w.out_w, w.out_b);
}

ggml_tensor * windowed(ggml_context * ctx, ggml_tensor * x, ggml_tensor * p, const Heads & g,
                       const ConformerLayerWeights & w, const BlockConfig & cfg, bool rectangular) {
    const int64_t t = x->ne[1];
    const int64_t c = cfg.att_context_right + 1;
    const int64_t lc = cfg.att_context_left >= 0 ? cfg.att_context_left / c : -1;
    const int64_t win = (lc + 1) * c;
    const int64_t n = c > 0 ? (t + c - 1) / c : 0;
    const int64_t pos_cols = p->ne[1];
    const ggml_tensor * m = cfg.chunk_mask;
    const bool mask_ok = m != nullptr && m->ne[0] == win && m->ne[1] == c && m->ne[2] == 1 && m->ne[3] == n;
    if (x->ne[2] > 1 || rectangular || cfg.att_context_right < 0 || lc < 0 || win <= 0 || n <= 0 ||
        pos_cols != cfg.att_context_right + win || !mask_ok) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     static_cast<long long>(t), static_cast<long long>(c), static_cast<long long>(win),
                     static_cast<long long>(n), static_cast<long long>(pos_cols));
        return nullptr;
    }
    const int64_t pad = n * c - t;
    const float s = 1.0f / std::sqrt(static_cast<float>(g.dk));
    // The flash kernel takes the positional scores as an F16 mask only: F32 weights keep F32 scores.
    const bool kv_f16 = cfg.flash != 0 && flash_kv_wants_f16(cfg, w);

    // Queries per chunk: [dk, H, T] -> pad -> [dk, H, C, N] -> [dk, C, H, N].
    ggml_tensor * q = linear(ctx, x, w.q_w, w.q_b);
    auto chunk_queries = [&](ggml_tensor * bias) {
        ggml_tensor * qh = ggml_reshape_3d(ctx, split_heads(ctx, q, g, bias), g.dk, g.h, t);
        if (pad > 0) {
            qh = ggml_pad_ext(ctx, qh, 0, 0, 0, 0, 0, static_cast<int>(pad), 0, 0);
        }
        qh = ggml_reshape_4d(ctx, qh, g.dk, g.h, c, n);
        return ggml_permute(ctx, qh, 0, 2, 1, 3);
    };
    ggml_tensor * q_u = chunk_queries(w.pos_bias_u);
    ggml_tensor * q_v = chunk_queries(w.pos_bias_v);

    // Key and value windows through im2col: window n covers frames n*C - Lc*C .. n*C + C - 1.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, win, g.d);
    auto windows = [&](ggml_tensor * wt, ggml_tensor * bt, ggml_type type) -> ggml_tensor * {
        ggml_tensor * y = ggml_cont(ctx, ggml_transpose(ctx, linear(ctx, x, wt, bt))); // [T, d]
        if (pad > 0) {
            y = ggml_pad_ext(ctx, y, 0, static_cast<int>(pad), 0, 0, 0, 0, 0, 0);
        }
        y = ggml_reshape_3d(ctx, y, n * c, g.d, 1);
        ggml_tensor * cols = ggml_im2col(ctx, shape, y, static_cast<int>(c), 0, static_cast<int>(lc * c), 0,
                                         1, 0, false, type); // [d*W, n_win, 1]
        if (cols->ne[1] < n) {
            std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
            return nullptr;
        }
        // [W, dk, H, N] (only the first N windows)
        return ggml_view_4d(ctx, cols, win, g.dk, g.h, n, win * cols->nb[0], win * g.dk * cols->nb[0],
                            cols->nb[1], 0);
    };
    const ggml_type win_type = kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor * k_win = windows(w.k_w, w.k_b, win_type);
    ggml_tensor * v_win = windows(w.v_w, w.v_b, win_type);
    if (k_win == nullptr || v_win == nullptr) {
        return nullptr;
    }
    ggml_tensor * k = ggml_cont(ctx, ggml_permute(ctx, k_win, 1, 0, 2, 3)); // [dk, W, H, N]

    // Positional scores per chunk [P, C, H, N] and the shifted view over the window.
    ggml_tensor * ph = time_by_head(ctx, split_heads(ctx, p, g, nullptr)); // [dk, P, H, 1]
    ggml_tensor * bd = ggml_mul_mat(ctx, ph, q_v);
    ggml_tensor * r = ggml_add(ctx, shifted_scores(ctx, bd, win, c), cfg.chunk_mask);

    ggml_tensor * out = nullptr;
    if (kv_f16) {
        ggml_tensor * v = ggml_cont(ctx, ggml_permute(ctx, v_win, 1, 0, 2, 3));
        out = attend_flash(ctx, q_u, k, v, scaled_f16(ctx, r, s), s); // [dk, H, C, N]
    } else {
        ggml_tensor * scores = ggml_add(ctx, ggml_mul_mat(ctx, k, q_u), r);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
        ggml_tensor * vt = v_win->type == GGML_TYPE_F32 ? ggml_cont(ctx, v_win) : v_win;
        ggml_tensor * o = ggml_mul_mat(ctx, vt, probs); // [dk, C, H, N]
        out = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    }
    ggml_tensor * merged = ggml_reshape_2d(ctx, out, g.d, n * c);
    if (pad > 0) {
        merged = ggml_view_2d(ctx, merged, g.d, t, merged->nb[1], 0);
    }
    return linear(ctx, merged, w.out_w, w.out_b);
}

} // namespace

ggml_tensor * pad_positions(ggml_context * ctx, ggml_tensor * pos) {
    const int64_t pad = (4 - pos->ne[1] % 4) % 4;
    return pad > 0 ? ggml_pad(ctx, pos, 0, static_cast<int>(pad), 0, 0) : pos;
}

float positions_scale(const BlockConfig & cfg, const ConformerLayerWeights & w, bool rectangular) {
    const bool limited =
        cfg.chunk_mask_in_use == 0 && cfg.att_context_left >= 0 && cfg.att_context_right >= 0;
    const bool use_flash = cfg.flash != 0 && !rectangular;
    const bool explicit_bias = limited || !use_flash || cfg.attn_pad_mask != nullptr || cfg.chunk_mask_in_use;
    if (cfg.windowed_chunks || explicit_bias || !flash_kv_wants_f16(cfg, w) || cfg.n_heads <= 0) {
        return 1.0f;
    }
    return 1.0f / std::sqrt(static_cast<float>(cfg.d_model / cfg.n_heads));
}

ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos,
                           const ConformerLayerWeights & w, const BlockConfig & cfg, ggml_tensor * x_q,
                           ggml_tensor * k_pre, ggml_tensor * v_pre) {
    const Heads g{cfg.d_model, cfg.n_heads, cfg.d_model / cfg.n_heads};
    const bool precomputed = k_pre != nullptr && v_pre != nullptr;
    const bool rectangular = precomputed || (x_q != nullptr && x_q != x_kv);
    ggml_tensor * xq = precomputed || x_q == nullptr ? x_kv : x_q;
    ggml_tensor * p = cfg.pos_projected != nullptr ? cfg.pos_projected : ggml_mul_mat(ctx, w.pos_w, pos);
    const int64_t t_q = xq->ne[1];
    const int64_t t_kv = precomputed ? k_pre->ne[1] : x_kv->ne[1];
    if (rectangular && p->ne[1] != t_q + t_kv - 1) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(p->ne[1]), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }
    if (cfg.windowed_chunks) {
        return windowed(ctx, x_kv, p, g, w, cfg, rectangular);
    }

    const float s = 1.0f / std::sqrt(static_cast<float>(g.dk));
    const bool limited =
        cfg.chunk_mask_in_use == 0 && cfg.att_context_left >= 0 && cfg.att_context_right >= 0;
    const bool use_flash = cfg.flash != 0 && !rectangular;
    const bool explicit_bias = limited || !use_flash || cfg.attn_pad_mask != nullptr || cfg.chunk_mask_in_use;

    ggml_tensor * q = linear(ctx, xq, w.q_w, w.q_b);
    ggml_tensor * k = precomputed ? k_pre : linear(ctx, x_kv, w.k_w, w.k_b);
    ggml_tensor * v = precomputed ? v_pre : linear(ctx, x_kv, w.v_w, w.v_b);
    ggml_tensor * q_u = time_by_head(ctx, split_heads(ctx, q, g, w.pos_bias_u));
    ggml_tensor * q_v = time_by_head(ctx, split_heads(ctx, q, g, w.pos_bias_v));
    ggml_tensor * kh = time_by_head(ctx, split_heads(ctx, k, g, nullptr));
    ggml_tensor * vh = time_by_head(ctx, split_heads(ctx, v, g, nullptr));
    ggml_tensor * ph = time_by_head(ctx, split_heads(ctx, p, g, nullptr)); // [dk, P, H, 1]

    ggml_tensor * heads = nullptr;
    if (explicit_bias) {
        ggml_tensor * bd = ggml_mul_mat(ctx, ph, q_v); // [P, Tq, H, B]
        if (limited && !rectangular) {
            bd = widen_limited(ctx, bd, t_q, cfg.att_context_left, cfg.att_context_right);
        }
        ggml_tensor * r = shifted_scores(ctx, bd, t_kv, t_q);
        if (cfg.chunk_mask_in_use && cfg.chunk_mask != nullptr) {
            r = ggml_add(ctx, r, cfg.chunk_mask);
        }
        if (cfg.attn_pad_mask != nullptr) {
            r = ggml_add(ctx, r, cfg.attn_pad_mask);
        }
        if (use_flash && flash_kv_wants_f16(cfg, w)) {
            heads = attend_flash(ctx, q_u, cast_kv(ctx, kh, true), cast_kv(ctx, vh, true),
                                 scaled_f16(ctx, r, s), s);
        } else {
            heads = attend_plain(ctx, q_u, ggml_cont(ctx, kh), vh, r, s);
        }
    } else {
        // Full self-attention: the positional bias for as many heads at once as keep the [P, T, heads] F32
        // product small, so long inputs keep no [T, T, H] F32 tensor. With F16 K/V the flash kernel takes the
        // bias as an F16 mask: the positions are scaled before the product, and the queries come out of the
        // pos_bias_v addition head-major, so the products take the blocked matrix kernel with no layout copy
        // and the shifted view goes to F16 in one copy. F32 K/V keep the scores in F32 (an F16 mask would
        // round them), attending one head group at a time.
        constexpr int64_t group_bytes = 64 << 20;
        const bool f16 = flash_kv_wants_f16(cfg, w);
        ggml_tensor * qh = time_by_head(ctx, split_heads(ctx, q, g, nullptr));
        ggml_tensor * qv = w.pos_bias_v != nullptr
                               ? ggml_add(ctx, qh, ggml_reshape_4d(ctx, w.pos_bias_v, g.dk, 1, g.h, 1))
                               : ggml_cont(ctx, qh); // [dk, Tq, H, B]
        // The blocked kernel wants the positions (the product's rows) in fours; the shifted view reads
        // only the first P.
        const int64_t pad_rows = (4 - p->ne[1] % 4) % 4;
        ggml_tensor * pp = p;
        ggml_tensor * wide = pad_rows > 0 && cfg.pos_projected != nullptr
                                 ? wider_view(ctx, cfg.pos_projected, p->ne[1] + pad_rows)
                                 : nullptr;
        if (wide != nullptr) {
            pp = wide;
        } else if (pad_rows > 0 && cfg.pos_projected == nullptr && cfg.pos_padded != nullptr &&
                   cfg.pos_padded->ne[1] == p->ne[1] + pad_rows) {
            pp = ggml_mul_mat(ctx, w.pos_w, cfg.pos_padded);
        } else if (pad_rows > 0) {
            pp = ggml_pad(ctx, p, 0, static_cast<int>(pad_rows), 0, 0);
        }
        if (f16 && !(cfg.pos_projected != nullptr && cfg.pos_projected_scale == s)) {
            pp = ggml_scale(ctx, pp, s);
        }
        ggml_tensor * pc = time_by_head(ctx, split_heads(ctx, pp, g, nullptr)); // [dk, P, H, 1], a view
        const int64_t head_bytes = pc->ne[1] * t_q * qv->ne[3] * static_cast<int64_t>(sizeof(float));
        const int64_t group = std::clamp<int64_t>(group_bytes / std::max<int64_t>(head_bytes, 1), 1, g.h);
        auto head_group = [&](ggml_tensor * t, int64_t h, int64_t n) {
            return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], n, t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                h * t->nb[2]);
        };
        ggml_tensor * kc = f16 ? nullptr : ggml_cont(ctx, kh);
        ggml_tensor * vc = f16 ? nullptr : ggml_cont(ctx, vh);
        ggml_tensor * mask = nullptr;
        for (int64_t h = 0; h < g.h; h += group) {
            const int64_t n = std::min(group, g.h - h);
            ggml_tensor * bias =
                shifted_scores(ctx, ggml_mul_mat(ctx, head_group(pc, h, n), head_group(qv, h, n)), t_kv, t_q);
            if (f16) {
                bias = ggml_cast(ctx, bias, GGML_TYPE_F16);
                mask = mask == nullptr ? bias : ggml_concat(ctx, mask, bias, 2);
                continue;
            }
            ggml_tensor * part =
                attend_plain(ctx, ggml_cont(ctx, head_group(q_u, h, n)), head_group(kc, h, n),
                             head_group(vc, h, n), bias, s); // [dk, n, Tq, B]
            heads = heads == nullptr ? part : ggml_concat(ctx, heads, part, 1);
        }
        if (f16) {
            heads = attend_flash(ctx, q_u, cast_kv(ctx, kh, true), cast_kv(ctx, vh, true), mask, s);
        }
    }
    return output_projection(ctx, heads, g, w);
}

} // namespace murmex::conformer
