/*
 * Builds the ggml graph nodes of a conformer block and folds batch-norm statistics into one scale
 * and one shift per channel. fuse_batch_norm has to succeed before a graph is built, because
 * conv_module reads bn_scale and bn_shift, which stay null until then. block passes x through its
 * steps in order, adding the attention and convolution results to their residuals itself and
 * keeping each intermediate tensor in BlockStages.
 */
#include "blocks/granite_conformer.h"

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/shaw_attention.h"
#include "core/log.h"

#include <cmath>

namespace murmex::granite_conformer {
namespace {

// Copies a tensor out of backend memory, after checking type and element count so that callers may
// index all n values. A null tensor counts as a mismatch.
bool read_f32(const ggml_tensor * t, int64_t n, std::vector<float> & out) {
    if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n) {
        return false;
    }
    out.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
}

} // namespace

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockWeights & b, int64_t hidden,
                          int64_t inner, int32_t kernel, int32_t stride, ggml_tensor * frame_mask,
                          bool direct) {
    ggml_tensor * y = graph::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b);
    // The reshape drops a leading axis of 1, so a weight stored as [1, E, 2X] multiplies like a
    // plain matrix.
    y = graph::linear(ctx, y, ggml_reshape_2d(ctx, b.pw1_w, hidden, 2 * inner), b.pw1_b); // [2X, T, B]
    // GLU: the first X features of each frame are the values and the next X, starting inner
    // elements later, are their gates. Rows of both views remain 2X apart, hence the copies before
    // the product.
    ggml_tensor * a = ggml_view_3d(ctx, y, inner, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    ggml_tensor * g = ggml_view_3d(ctx, y, inner, y->ne[1], y->ne[2], y->nb[1], y->nb[2], inner * y->nb[0]);
    y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    if (frame_mask != nullptr) {
        // Padded frames must not leak into their neighbours through the kernel.
        y = ggml_mul(ctx, y, frame_mask);
    }
    // The depthwise convolution slides along ne[0], so time has to come first.
    y = ggml_cont(ctx, ggml_transpose(ctx, y)); // [T, X, B]
    if (direct) {
        const int64_t t = y->ne[0];
        // Time becomes the image width, with height 1 and the batch in ne[3]. For an odd kernel
        // the padding keeps T' = ceil(T / stride): K = 15 pads 7, so 101 frames at stride 2 give
        // (101 + 14 - 15) / 2 + 1 = 51.
        ggml_tensor * k4 = ggml_reshape_4d(ctx, b.dw_w, b.dw_w->ne[0], 1, 1, inner);
        y = graph::conv2d_dw_f32(ctx, k4, ggml_reshape_4d(ctx, y, t, 1, inner, y->ne[2]), stride, 1,
                                 (kernel - 1) / 2, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], inner, y->ne[3]);
    } else {
        y = graph::conv1d_depthwise(ctx, b.dw_w, y, stride, (kernel - 1) / 2, 1);
    }
    y = graph::channel_affine(ctx, y, b.bn_scale, b.bn_shift);
    y = ggml_silu(ctx, y);
    y = ggml_cont(ctx, ggml_transpose(ctx, y)); // [X, T', B]
    return graph::linear(ctx, y, ggml_reshape_2d(ctx, b.pw2_w, inner, hidden), b.pw2_b);
}

BlockStages block(ggml_context * ctx, ggml_tensor * x, const BlockWeights & w, const BlockShape & shape,
                  ggml_tensor * zero_pad, ggml_tensor * block_mask, ggml_tensor * distances, int32_t blocks,
                  int32_t length, int32_t stride, ggml_tensor * frame_mask) {
    BlockStages st;
    x = conformer::feed_forward(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w,
                                w.ff1_down_b);
    st.post_ff1 = x;
    ShawWeights sw;
    sw.norm_w = w.norm_attn_w;
    sw.norm_b = w.norm_attn_b;
    sw.q_w = w.attn_q_w;
    sw.kv_w = w.attn_kv_w;
    sw.rel_emb = w.rel_pos_emb;
    sw.out_w = w.attn_out_w;
    sw.out_b = w.attn_out_b;
    ggml_tensor * a = shaw_block_attn(ctx, x, zero_pad, nullptr, block_mask, sw, shape.heads, shape.head_dim,
                                      1e-5f, shape.context, blocks, length, distances);
    // Returning a fresh struct also drops the post_ff1 already set, so a caller needs to test only
    // `out`.
    if (a == nullptr) {
        return BlockStages{};
    }
    x = ggml_add(ctx, x, a);
    st.post_attn = x;
    ggml_tensor * y = conv_module(ctx, x, w, shape.hidden, shape.inner, shape.kernel, stride, frame_mask,
                                  shape.direct_depthwise);
    if (stride == 1) {
        x = ggml_add(ctx, x, y);
    } else {
        // The residual is halved by averaging neighbours: doubling the row stride picks frames 0,
        // 2, 4, ..., and starting one row later picks 1, 3, 5, .... With 101 frames, half is 50
        // and frame 100 joins no pair, while the convolution returns 51, so its last frame is cut
        // to make the shapes agree.
        const int64_t half = x->ne[1] / 2;
        ggml_tensor * even = ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], 2 * x->nb[1], x->nb[2], 0);
        ggml_tensor * odd = ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], 2 * x->nb[1], x->nb[2], x->nb[1]);
        ggml_tensor * r = ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, even), ggml_cont(ctx, odd)), 0.5f);
        // An odd length leaves the convolution one frame more than there are pairs.
        if (y->ne[1] > half) {
            y = ggml_view_3d(ctx, y, y->ne[0], half, y->ne[2], y->nb[1], y->nb[2], 0);
        }
        x = ggml_add(ctx, r, y);
    }
    st.post_conv = x;
    x = conformer::feed_forward(ctx, x, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w,
                                w.ff2_down_b);
    st.post_ff2 = x;
    st.out = graph::layer_norm(ctx, x, w.norm_post_w, w.norm_post_b);
    return st;
}

// ctx and buffer are handed to the caller, who must release them after a failure too: nothing is
// freed here, and a failed read leaves both set. With no blocks neither is touched.
murmex_status fuse_batch_norm(std::vector<BlockWeights> & blocks, int64_t inner, ggml_backend_t backend,
                              ggml_context *& ctx, ggml_backend_buffer_t & buffer, const char * tag) {
    if (blocks.empty()) {
        return MURMEX_STATUS_OK;
    }
    // Room for two tensor headers per block; no_alloc keeps the data out of this context, as it
    // goes to the backend buffer.
    ggml_init_params params{blocks.size() * ggml_tensor_overhead() * 2 + 256, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.",
            tag);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // All tensors must exist before the allocation below, which places only those already in ctx.
    for (BlockWeights & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, inner);
        b.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, inner);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.",
            tag);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> gamma, beta, mean, var;
    std::vector<float> scale(static_cast<size_t>(inner)), shift(static_cast<size_t>(inner));
    for (BlockWeights & b : blocks) {
        if (!read_f32(b.bn_w, inner, gamma) || !read_f32(b.bn_b, inner, beta) ||
            !read_f32(b.bn_mean, inner, mean) || !read_f32(b.bn_var, inner, var)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        for (size_t c = 0; c < scale.size(); ++c) {
            // γ · (x − μ) / √(σ² + ε) + β rewritten as x · scale + shift. With γ = 2, σ² = 4, μ =
            // 3 and β = 1, scale is about 1 and shift about -2, so x = 5 gives 3 either way. The ε
            // keeps a channel of zero variance finite.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = std::fma(-mean[c], scale[c], beta[c]);
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite_conformer
