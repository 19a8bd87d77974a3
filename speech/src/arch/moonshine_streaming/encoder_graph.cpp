/*
 * Lays out two ggml graphs without computing them: one turns whole frames of raw samples into
 * encoder frames, the other adds learned positions to those frames and, where the model has one,
 * applies a projection. The builders create the input tensors and return them with the graph; the
 * caller allocates it, fills the inputs and runs it. The window masks are such inputs, one per
 * layer. Refused arguments are logged and return before a graph is made. encoder_frames repeats
 * the length arithmetic of the two convolutions, so both must change together.
 */
#include "arch/moonshine_streaming/encoder.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/log.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace murmex::moonshine_streaming {
namespace {

// Capacity is fixed when the graph is created, and each encoder layer adds a few dozen nodes to
// what it has to cover.
constexpr size_t encoder_graph_nodes = 8192;
constexpr size_t adapter_graph_nodes = 4096;

// Marking a tensor as an output keeps ggml's allocator from reusing its memory for later nodes, so
// its values can still be read after the compute.
void encoder_mark_dump(ggml_tensor * t, const char * name) {
    graph::set_name(t, name);
    ggml_set_output(t);
}

ggml_tensor * encoder_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight) {
    return graph::layer_norm(ctx, x, weight, nullptr);
}

// [C, T] channel-major through a causal stride-2 kernel-5 convolution -> [C_out, T'] channel-major.
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    // The convolution slides along the first dimension, so time has to come first; the reshape
    // below adds a batch dimension of 1.
    ggml_tensor * time_major = ggml_cont(ctx, ggml_transpose(ctx, x));
    time_major = ggml_reshape_3d(ctx, time_major, time_major->ne[0], time_major->ne[1], 1);
    // Padding of kernel - 1 = 4 zeros on the left alone keeps an output from depending on later
    // input. It also fixes the length: (T + 4 - 5) / 2 + 1 = (T + 1) / 2 in integer division,
    // which encoder_frames relies on.
    time_major = ggml_pad_ext(ctx, time_major, 4, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor * y = graph::conv1d(ctx, weight, time_major, 2, 0, 1); // [T', C_out, 1]
    if (bias != nullptr) {
        // As [1, C_out, 1, 1] the bias broadcasts over time, one value per output channel.
        y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, bias->ne[0], 1, 1));
    }
    return y;
}

ggml_tensor * channel_major(ggml_context * ctx, ggml_tensor * y) {
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
}

} // namespace

// Each stride-2 convolution rounds its length up: 7 input frames give (7 + 1) / 2 = 4, then (4 +
// 1) / 2 = 2 encoder frames. A trailing partial input frame is not counted, so callers pad before
// asking if it should be.
int32_t encoder_frames(const HParams & hp, int64_t n_samples) {
    if (hp.frame_len < 1 || n_samples < hp.frame_len) {
        return 0;
    }
    const int64_t c = n_samples / hp.frame_len;
    const int64_t t1 = (c + 1) / 2;
    return static_cast<int32_t>((t1 + 1) / 2);
}

// Writes a t × t additive mask, 0 where attention is open and -inf where it is blocked. Row i is
// the attending frame and column j the attended one, with j running fastest as in the [t, t] mask
// tensors. With left 3 and right 2, frame 5 sees frames 3, 4, 5 and 6.
void fill_window_mask(int t, int left, int right, float * out) {
    const float blocked = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < t; ++i) {
        for (int j = 0; j < t; ++j) {
            // The frame itself belongs to the left reach: with right 0 it still sees itself.
            const int dist = i - j;
            const bool open = dist >= 0 ? dist < left : -dist < right;
            out[static_cast<size_t>(i) * t + j] = open ? 0.0f : blocked;
        }
    }
}

// Past 8 layers it picks the first, the last and the ones nearest the quarter points. Under the
// default rounding mode halves go to the even number: 12 layers give 0, 3 (2.75), 6 (5.5), 8
// (8.25) and 11.
bool dump_block_selected(int layer, int n_layers) {
    if (n_layers <= 8) {
        return true;
    }
    const double last = n_layers - 1;
    return layer == 0 || layer == n_layers - 1 || layer == static_cast<int>(std::nearbyint(last * 0.25)) ||
           layer == static_cast<int>(std::nearbyint(last * 0.5)) ||
           layer == static_cast<int>(std::nearbyint(last * 0.75));
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_samples,
                                 bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
            static_cast<void *>(ctx), n_samples);
        return g;
    }
    const int fl = hp.frame_len;
    // Has to come before the remainder test below, which would divide by zero on a frame_len of 0.
    if (fl < 1 || n_samples < fl) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
            n_samples);
        return g;
    }
    if (n_samples % fl != 0) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
            "before calling)",
            n_samples, fl);
        return g;
    }
    const int64_t c = n_samples / fl;
    const int64_t heads = hp.enc_n_heads, hd = hp.enc_head_dim, inner = heads * hd;
    const int64_t multiple = hp.pad_head_dim_to_multiple_of;
    // Head width rounded up to the wanted multiple: 40 with a multiple of 16 becomes 55 / 16 * 16
    // = 48. A multiple of 0 turns padding off.
    const int64_t padded = multiple > 0 ? (hd + multiple - 1) / multiple * multiple : hd;

    g.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
    encoder_mark_dump(g.audio, "enc.audio.in");
    ggml_set_input(g.audio);

    // Each column is one input frame, so mean and variance are evened out per frame, not over the
    // whole input; cmvn_eps keeps a silent frame from dividing by zero.
    ggml_tensor * x = ggml_norm(ctx, ggml_reshape_2d(ctx, g.audio, fl, c), hp.cmvn_eps);
    encoder_mark_dump(x, "enc.embedder.cmvn.out");
    g.cmvn = x;
    ggml_tensor * y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // This is asinh(y) written out as log(y + sqrt(y² + 1)), a compression that is near linear
    // around 0 and logarithmic further out. For y = 0.75 the root is 1.25 and the result log 2 ≈
    // 0.693. The gain is stored as a logarithm, so its exponential above is positive.
    x = ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f))));
    encoder_mark_dump(x, "enc.embedder.comp.out");
    g.comp = x;
    x = ggml_silu(ctx, ggml_mul_mat(ctx, w.embed_linear, x)); // [d_e, c]
    encoder_mark_dump(x, "enc.embedder.linear.out");
    g.linear = x;
    x = channel_major(ctx, ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)));
    encoder_mark_dump(x, "enc.embedder.conv1.out");
    g.conv1 = x;
    // Unlike the first convolution, this one has no activation after it.
    x = channel_major(ctx, causal_conv(ctx, x, w.conv2_w, w.conv2_b));
    encoder_mark_dump(x, "enc.embedder.conv2.out");
    g.conv2 = x;
    // Taken from the tensor itself, so masks and reshapes below follow the real convolution
    // length.
    const int64_t t = x->ne[1];
    g.t_enc = static_cast<int32_t>(t);

    // Uses the unpadded head width, since the zeros added to q and k contribute nothing to their
    // dot products.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        char name[64];
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", i);
        ggml_tensor * mask_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t);
        graph::set_name(mask_in, name);
        ggml_set_input(mask_in);
        g.masks.push_back(mask_in);
        // The host fills the mask as F32, while both attention paths read this F16 copy; -inf
        // survives the cast.
        ggml_tensor * mask = ggml_cast(ctx, mask_in, GGML_TYPE_F16);

        ggml_tensor * h = encoder_norm(ctx, x, l.norm_attn);
        const auto heads_of = [&](ggml_tensor * proj) {
            ggml_tensor * r = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, proj, h), hd, heads, t, 1);
            r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3)); // [hd, T, H]
            // Zeros go at the end of the head dimension, which lets the view after attention cut
            // them off from offset 0.
            return padded > hd ? ggml_pad(ctx, r, static_cast<int>(padded - hd), 0, 0, 0) : r;
        };
        ggml_tensor * q = heads_of(l.q);
        ggml_tensor * k = heads_of(l.k);
        ggml_tensor * v = heads_of(l.v);
        ggml_tensor * att = nullptr; // [padded, T, H]
        if (flash) {
            att = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
            ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
            // Flash attention returns [padded, H, T]; swapping back gives the same [padded, T, H]
            // as the other path, so the code below serves both.
            att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));
        } else {
            ggml_tensor * kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
            // kq is [keys, queries, H], so v needs its time dimension first for the product to sum
            // over keys.
            att = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), kq);
        }
        if (padded > hd) {
            // The view skips the padding in every row and is therefore not contiguous; the copy
            // makes it so.
            att =
                ggml_cont(ctx, ggml_view_3d(ctx, att, hd, att->ne[1], att->ne[2], att->nb[1], att->nb[2], 0));
        }
        att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), inner, t);
        // The output projection maps heads * head_dim back to the model width, which is why the
        // two may differ in the encoder.
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, l.out, att));

        h = graph::linear(ctx, encoder_norm(ctx, x, l.norm_ffn), l.fc1_w, l.fc1_b);
        x = ggml_add(ctx, x, graph::linear(ctx, graph::gelu_erf(ctx, h), l.fc2_w, l.fc2_b));
        // Every block is listed here, but just the selected ones are marked as outputs; the memory
        // of the others may be reused during the compute.
        g.blocks.push_back(x);
        if (dump_block_selected(i, hp.enc_n_layers)) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            encoder_mark_dump(x, name);
        }
    }
    g.output = encoder_norm(ctx, x, w.enc_final_norm);
    encoder_mark_dump(g.output, "enc.final");
    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

AdapterGraph build_adapter_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int t_enc) {
    AdapterGraph g;
    if (ctx == nullptr || t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
            static_cast<void *>(ctx), t_enc);
        return g;
    }
    // Without a projection the adapter's output keeps the encoder width, so the decoder could not
    // take it unless both widths match.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
            hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, t_enc);
    graph::set_name(g.frames, "adapter.encoder_in");
    ggml_set_input(g.frames);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc);
    graph::set_name(g.positions, "adapter.pos_ids");
    ggml_set_input(g.positions);
    // Row numbers come from the caller, so frames need not start at position 0; each must lie
    // within the position table.
    g.pos_rows = ggml_get_rows(ctx, w.pos_emb, g.positions);
    encoder_mark_dump(g.pos_rows, "adapter.pos_emb");
    ggml_tensor * out = ggml_add(ctx, g.frames, g.pos_rows);
    if (hp.adapter_has_proj) {
        out = ggml_mul_mat(ctx, w.adapter_proj, out);
    }
    encoder_mark_dump(out, "adapter.out");
    g.output = out;
    g.graph = ggml_new_graph_custom(ctx, adapter_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.pos_rows);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace murmex::moonshine_streaming
