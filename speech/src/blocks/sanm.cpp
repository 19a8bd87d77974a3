/*
 * Adds the nodes of pre-norm encoder layers to a ggml graph; their arithmetic runs when the graph
 * is computed. A layer normalises its input, runs self_attention, then normalises again for
 * feed_forward. In the attention one projection yields queries, keys and values, and the values
 * also feed fsmn_memory, whose output joins after the output projection. The position table is
 * different: it is written to host memory at once.
 */
#include "blocks/sanm.h"

#include "blocks/graph_ops.h"

#include <cmath>
#include <cstring>

namespace murmex::sanm {

using graph::linear;

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    return graph::layer_norm_eps(ctx, x, weight, bias, 1e-12f);
}

ggml_tensor * fsmn_memory(ggml_context * ctx, ggml_tensor * values, ggml_tensor * kernel, int kernel_size,
                          ggml_tensor * mask) {
    // The mask silences frames only as convolution input; the sum further down takes the unmasked
    // values, so a masked frame still passes its own values through.
    ggml_tensor * v = mask != nullptr ? ggml_mul(ctx, values, mask) : values;
    const int64_t channels = v->ne[0];
    const int64_t t = v->ne[1];
    const int64_t batch = v->ne[2];
    // An odd kernel keeps the length: 11 taps pad 5 on both sides and give T + 10 - 11 + 1 = T
    // frames. An even one would come out a frame short and no longer fit the sum with the values.
    const int pad = (kernel_size - 1) / 2;
    // The depthwise kernel reads channel-major values in place (channels contiguous, time along the
    // width): no transposed copies of the values and no im2col buffer. Its taps go channel-major too;
    // a single frame makes the view plainly contiguous, which the kernel reads one channel at a time.
    ggml_tensor * taps = graph::to_f32(ctx, kernel);
    if (t > 1) {
        taps = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, taps, kernel->ne[0], channels)));
        taps = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, channels, 1, kernel->ne[0], 1), 3, 2, 0, 1);
    } else {
        taps = ggml_reshape_4d(ctx, taps, kernel->ne[0], 1, 1, channels);
    }
    ggml_tensor * x = ggml_permute(ctx, ggml_reshape_4d(ctx, v, channels, t, 1, batch), 2, 0, 1, 3);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, taps, x, 1, 1, pad, 0, 1, 1); // [T, 1, C, B], C contiguous
    y = ggml_permute(ctx, y, 1, 2, 0, 3);                                       // [C, T, 1, B]
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, values, channels, t, 1, batch));
    return ggml_reshape_3d(ctx, y, channels, t, batch);
}

ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                             const LayerConfig & cfg) {
    const int64_t nf = cfg.n_feat;
    const int64_t h = cfg.n_heads;
    const int64_t dk = nf / h;
    const int64_t t = x->ne[1];
    const int64_t batch = x->ne[2];
    ggml_tensor * qkv = linear(ctx, x, w.qkv_w, w.qkv_b); // [3 n_feat, T, B]
    // Query, key and value lie side by side in a frame: with n_feat 512 they start at elements 0,
    // 512 and 1024. The views keep the stride of the wide row, so they need ggml_cont before a
    // reshape.
    auto part = [&](int i) {
        return ggml_view_3d(ctx, qkv, nf, t, batch, qkv->nb[1], qkv->nb[2], i * nf * qkv->nb[0]);
    };
    ggml_tensor * v_flat = ggml_cont(ctx, part(2));
    ggml_tensor * memory = fsmn_memory(ctx, v_flat, w.fsmn_kernel, cfg.fsmn_kernel_size, cfg.fsmn_mask);
    auto heads = [&](ggml_tensor * p) { // [dk, T, H, B]
        return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, p), dk, h, t, batch), 0, 2, 1, 3);
    };
    ggml_tensor * q = heads(part(0));
    ggml_tensor * k = heads(part(1));
    ggml_tensor * v = heads(v_flat);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    ggml_tensor * merged = nullptr;
    // A mask forces the explicit path even with flash set, since the flash call below passes no
    // mask.
    if (!cfg.flash || cfg.attn_mask != nullptr) {
        ggml_tensor * scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), q); // [T, T, H, B]
        if (cfg.attn_mask != nullptr) {
            // Added before soft_max_ext applies the scale, so finite mask entries shrink too: with
            // dk = 64 the scale is 0.125 and -10000 acts as -1250.
            scores = ggml_add(ctx, scores, cfg.attn_mask);
        }
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [T, dk, H, B]
        ggml_tensor * out = ggml_mul_mat(ctx, vt, probs);                    // [dk, T, H, B]
        merged = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    } else {
        // The CPU flash kernel widens F32 keys and values row by row, at twice the cost of F16 ones; weights
        // stored below F32 take F16 keys and values, F32 weights keep F32.
        const bool f16 = w.qkv_w->type != GGML_TYPE_F32;
        auto packed = [&](ggml_tensor * t) {
            return f16 ? ggml_cast(ctx, t, GGML_TYPE_F16) : ggml_cont(ctx, t);
        };
        // The flash result already comes as [dk, H, T, B], so it needs no permute before the
        // merge.
        merged = ggml_flash_attn_ext(ctx, q, packed(k), packed(v), nullptr, scale, 0.0f, 0.0f);
    }
    merged = ggml_reshape_3d(ctx, merged, nf, t, batch);
    return ggml_add(ctx, linear(ctx, merged, w.out_w, w.out_b), memory);
}

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w) {
    return linear(ctx, ggml_relu(ctx, linear(ctx, x, w.ff_w1, w.ff_b1)), w.ff_w2, w.ff_b2);
}

ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                            const LayerConfig & cfg) {
    x = ggml_add(ctx, x, self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg));
    return ggml_add(ctx, x, feed_forward(ctx, layer_norm(ctx, x, w.norm2_w, w.norm2_b), w));
}

ggml_tensor * encoder_layer_first(ggml_context * ctx, ggml_tensor * x, const LayerWeights & w,
                                  const LayerConfig & cfg) {
    ggml_tensor * s = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg);
    return ggml_add(ctx, s, feed_forward(ctx, layer_norm(ctx, s, w.norm2_w, w.norm2_b), w));
}

void sinusoidal_positions(float * out, int width, int count) {
    if (out == nullptr || width <= 0 || count <= 0) {
        return;
    }
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(width) * static_cast<size_t>(count));
    // Widths 2 and 3 would make half - 1 zero, and the exponent below would become 0 / 0; they
    // keep the zeros just written.
    if (width < 4) {
        return;
    }
    const int half = width / 2;
    for (int r = 0; r < count; ++r) {
        const double pos = r + 1.0;
        float * row = out + static_cast<size_t>(r) * width;
        for (int i = 0; i < half; ++i) {
            // Rates fall geometrically from 1 to 1/10000: width 8 gives 1, 0.0464, 0.00215 and
            // 0.0001. An odd width leaves its last column zero.
            const double inv = std::exp(i * (-std::log(10000.0)) / (half - 1));
            row[i] = static_cast<float>(std::sin(pos * inv));
            row[half + i] = static_cast<float>(std::cos(pos * inv));
        }
    }
}

void append_product_weights(const LayerWeights & first, std::span<const LayerWeights> layers,
                            std::span<const LayerWeights> tp_layers, std::vector<ggml_tensor *> & out) {
    // Biases, norms and the FSMN kernel are left out, as they are not operands of a matrix
    // product. Unset weights go in as null pointers.
    auto add = [&](const LayerWeights & l) { out.insert(out.end(), {l.qkv_w, l.out_w, l.ff_w1, l.ff_w2}); };
    add(first);
    for (const LayerWeights & l : layers) {
        add(l);
    }
    for (const LayerWeights & l : tp_layers) {
        add(l);
    }
}

} // namespace murmex::sanm
