// FastConformer feed-forward and convolution module.

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"

namespace murmex::conformer {

using graph::layer_norm;
using graph::linear;

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2) {
    ggml_tensor * h = layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_silu(ctx, linear(ctx, h, w1, b1));
    h = linear(ctx, h, w2, b2);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace {

ggml_tensor * bias_per_channel(ggml_context * ctx, ggml_tensor * x_time_major, ggml_tensor * b) {
    if (b == nullptr) {
        return x_time_major;
    }
    return ggml_add(ctx, x_time_major, ggml_reshape_2d(ctx, b, 1, ggml_nelements(b)));
}

// [d, T, B] channel-major -> [2d, T, B] channel-major.
ggml_tensor * pointwise1(ggml_context * ctx, ggml_tensor * x, const ConformerLayerWeights & w,
                         const BlockConfig & cfg) {
    const int64_t d = x->ne[0];
    if (cfg.switches.direct_pw_conv) {
        ggml_tensor * w2 = ggml_reshape_2d(ctx, w.pw1_w, d, ggml_nelements(w.pw1_w) / d);
        return linear(ctx, x, w2, w.pw1_b);
    }
    ggml_tensor * xt = ggml_cont(ctx, ggml_transpose(ctx, x)); // [T, d, B]
    ggml_tensor * y = bias_per_channel(ctx, graph::conv1d(ctx, w.pw1_w, xt, 1, 0, 1), w.pw1_b);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

// Time-major [T, d, B] -> channel-major [d, T, B].
ggml_tensor * pointwise2(ggml_context * ctx, ggml_tensor * x, const ConformerLayerWeights & w,
                         const BlockConfig & cfg) {
    const int64_t d = x->ne[1];
    if (cfg.switches.direct_pw_conv) {
        ggml_tensor * xc = ggml_cont(ctx, ggml_transpose(ctx, x));
        return linear(ctx, xc, ggml_reshape_2d(ctx, w.pw2_w, d, ggml_nelements(w.pw2_w) / d), w.pw2_b);
    }
    ggml_tensor * y = bias_per_channel(ctx, graph::conv1d(ctx, w.pw2_w, x, 1, 0, 1), w.pw2_b);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

// The offline form of the module's tail (symmetric padding, no mask or cache, batch norm, products for
// the pointwise convolutions) keeps the channel-major layout: the depthwise kernel reads channels
// contiguous, so neither the transpose to time-major nor the one back is copied.
bool channel_major_fits(const BlockConfig & cfg, const ConformerLayerWeights & w, int64_t frames) {
    const bool symmetric = cfg.conv_context_left < 0 || cfg.conv_context_right < 0 ||
                           cfg.conv_context_left == cfg.conv_context_right;
    return cfg.switches.direct_dw_conv && cfg.switches.direct_pw_conv && symmetric &&
           cfg.conv_pad_mask == nullptr && cfg.conv_cache == nullptr && !cfg.conv_norm_is_layer_norm &&
           w.bn_scale != nullptr && w.bn_shift != nullptr && frames > 1;
}

// y [d, T, B] channel-major and contiguous -> the module's output [d, T, B]. With the batch norm folded
// into the taps at load, the convolution's result only takes one shift.
ggml_tensor * channel_major_tail(ggml_context * ctx, ggml_tensor * y, const ConformerLayerWeights & w,
                                 const BlockConfig & cfg) {
    const int64_t d = y->ne[0];
    const int64_t frames = y->ne[1];
    const int64_t batch = y->ne[2];
    const int kernel = cfg.conv_kernel;
    const int pad =
        cfg.conv_context_left >= 0 && cfg.conv_context_right >= 0 ? cfg.conv_context_right : (kernel - 1) / 2;
    const bool folded = w.dw_taps_bn != nullptr && w.dw_shift_bn != nullptr && w.dw_taps_bn->ne[1] == kernel;
    // Kernel [K, 1, 1, d] and input [T, 1, d, B], both with the channel as the innermost stride.
    ggml_tensor * taps =
        folded ? w.dw_taps_bn
               : ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, graph::to_f32(ctx, w.dw_w), kernel,
                                                                    d))); // [d, K]
    ggml_tensor * k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, d, 1, kernel, 1), 3, 2, 0, 1);
    ggml_tensor * x4 = ggml_permute(ctx, ggml_reshape_4d(ctx, y, d, frames, 1, batch), 2, 0, 1, 3);
    ggml_tensor * c =
        ggml_conv_2d_dw_direct(ctx, k4, x4, 1, 1, pad, 0, 1, 1); // [T', 1, d, B], channels inner
    c = ggml_reshape_3d(ctx, ggml_permute(ctx, c, 1, 2, 0, 3), d, c->ne[0], batch);
    if (folded) {
        c = ggml_add(ctx, c, w.dw_shift_bn);
    } else {
        if (w.dw_b != nullptr) {
            c = ggml_add(ctx, c, w.dw_b);
        }
        c = ggml_add(ctx, ggml_mul(ctx, c, w.bn_scale), w.bn_shift);
    }
    c = ggml_silu(ctx, c);
    return linear(ctx, c, ggml_reshape_2d(ctx, w.pw2_w, d, ggml_nelements(w.pw2_w) / d), w.pw2_b);
}

} // namespace

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerLayerWeights & w,
                          const BlockConfig & cfg) {
    const int64_t d = x->ne[0];
    const int kernel = cfg.conv_kernel;

    ggml_tensor * y = pointwise1(ctx, x, w, cfg);
    ggml_tensor * a = ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    ggml_tensor * g = ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2], d * y->nb[0]);
    // The gated linear unit reads both halves in place; the product writes a packed result.
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
    if (channel_major_fits(cfg, w, y->ne[1])) {
        return channel_major_tail(ctx, y, w, cfg);
    }
    y = ggml_cont(ctx, ggml_transpose(ctx, y)); // [T, d, B]

    if (cfg.conv_pad_mask != nullptr) {
        y = ggml_mul(ctx, y, cfg.conv_pad_mask);
    }

    int left = cfg.conv_context_left;
    int right = cfg.conv_context_right;
    if (left < 0 || right < 0) {
        left = (kernel - 1) / 2;
        right = left;
    }
    int conv_pad = right;
    if (left != right) {
        conv_pad = 0;
        if (cfg.conv_cache != nullptr) {
            if (left > 0) {
                y = ggml_concat(ctx, cfg.conv_cache, y, 0);
                if (cfg.side_graph != nullptr && cfg.conv_cache_out != nullptr) {
                    const int64_t n = cfg.conv_cache_out->ne[0];
                    ggml_tensor * tail = ggml_view_3d(ctx, y, n, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                                                      (y->ne[0] - n) * y->nb[0]);
                    ggml_build_forward_expand(cfg.side_graph, ggml_cpy(ctx, tail, cfg.conv_cache_out));
                }
            }
        } else if (left > 0) {
            y = ggml_pad_ext(ctx, y, left, 0, 0, 0, 0, 0, 0, 0);
        }
        if (right > 0) {
            y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
        }
    }

    const int64_t t_in = y->ne[0];
    const int64_t batch = y->ne[2];
    if (cfg.switches.direct_dw_conv) {
        ggml_tensor * k4 = ggml_reshape_4d(ctx, graph::to_f32(ctx, w.dw_w), kernel, 1, 1, d);
        ggml_tensor * x4 = ggml_reshape_4d(ctx, y, t_in, 1, d, batch);
        y = ggml_conv_2d_dw_direct(ctx, k4, x4, 1, 1, conv_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, batch);
    } else {
        y = graph::conv1d_depthwise(ctx, w.dw_w, y, 1, conv_pad, 1);
    }
    y = bias_per_channel(ctx, y, w.dw_b);

    if (cfg.conv_norm_is_layer_norm) {
        ggml_tensor * c = ggml_cont(ctx, ggml_transpose(ctx, y));
        c = graph::layer_norm(ctx, c, w.conv_ln_w, w.conv_ln_b);
        y = ggml_cont(ctx, ggml_transpose(ctx, c));
    } else {
        y = graph::channel_affine(ctx, y, w.bn_scale, w.bn_shift);
    }
    y = ggml_silu(ctx, y);
    return pointwise2(ctx, y, w, cfg);
}

} // namespace murmex::conformer
