/*
 * Builds the ggml graph that turns a mel spectrogram into encoder states. Two convolutions, the
 * second halving the time axis, lead into the position embedding, a stack of pre-norm attention
 * and feed-forward blocks, and a final norm. Nothing is computed here: the caller fills g.mel_in
 * and, after running the graph, reads g.out. Tensors on the way are named and passed to
 * dump_mark_output, so their values can be inspected.
 */
#include "arch/whisper/attention.h"
#include "arch/whisper/whisper.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "core/dump.h"
#include "core/log.h"

#include <cstdio>

namespace murmex::whisper {
namespace {

constexpr size_t encoder_graph_nodes = 8192;

// conv1d over time of x [E_in, n] (channels inner) -> gelu(conv + b) as [E_out, n']. The encoder's GELUs
// cover 30 s of frames on every window; ggml's own calls erff per element.
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias,
                        int stride) {
    // The convolution wants time as the inner dimension, and a transpose is only a view with
    // swapped strides, so it is made dense first.
    ggml_tensor * time_major = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor * y = graph::conv1d_channel_major(ctx, kernel, time_major, stride, 1);
    return graph::gelu_erf(ctx, ggml_add(ctx, y, bias));
}

} // namespace

// Accepts up to 2 * max_source_positions frames: 3000 mel frames give 1500 encoder positions. On
// rejected input the result comes back without a graph, so g.graph must be checked before use.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log(MURMEX_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log(MURMEX_LOG_ERROR,
            "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
            n_mel_frames);
        return g;
    }
    const int t_enc = n_mel_frames / 2;
    // The position table has one row per encoder position, so a longer input would read past its
    // end.
    if (t_enc > hp.max_source_positions) {
        log(MURMEX_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
            hp.max_source_positions);
        return g;
    }
    const int64_t E = hp.enc_d_model;
    const int64_t hd = E / hp.enc_n_heads;

    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
    ggml_set_name(g.mel_in, "enc.mel.in");
    ggml_set_input(g.mel_in);
    // An input the graph has consumed may be overwritten; a dumped one must keep its values.
    dump_mark_output(g.mel_in);

    ggml_tensor * x = conv_gelu(ctx, g.mel_in, w.enc_conv0_w, w.enc_conv0_b, 1);
    ggml_set_name(x, "enc.conv1.out");
    g.conv1_out = dump_mark_output(x);
    x = conv_gelu(ctx, x, w.enc_conv1_w, w.enc_conv1_b, 2);
    ggml_set_name(x, "enc.conv2.out");
    g.conv2_out = dump_mark_output(x);

    ggml_tensor * pos = w.enc_pos_emb;
    if (t_enc != hp.max_source_positions) {
        // Shorter audio takes the first t_enc rows of the table, so positions count from the start
        // of the window.
        pos = ggml_view_2d(ctx, w.enc_pos_emb, E, t_enc, w.enc_pos_emb->nb[1], 0);
    }
    ggml_set_name(pos, "enc.pos_emb");
    g.pos_emb = dump_mark_output(pos);
    x = ggml_add(ctx, x, pos);
    ggml_set_name(x, "enc.embed.out");
    g.embed_out = dump_mark_output(x);

    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const EncoderLayer & l = w.enc_layers[i];
        ggml_tensor * h = graph::layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
        ggml_tensor * q = nullptr;
        ggml_tensor * k = nullptr;
        ggml_tensor * v = nullptr;
        // A joined weight computes all three projections in one product with rows of 3E. With E =
        // 384, queries start at column 0, keys at 384 and values at 768; ggml_cont then packs each
        // out of the wide rows.
        if (l.qkv_w != nullptr) {
            ggml_tensor * qkv = graph::linear(ctx, h, l.qkv_w, l.qkv_b);
            q = ggml_cont(ctx, parts::column_heads(ctx, qkv, 0, hd, hp.enc_n_heads));
            k = ggml_cont(ctx, parts::column_heads(ctx, qkv, E, hd, hp.enc_n_heads));
            v = ggml_cont(ctx, parts::column_heads(ctx, qkv, 2 * E, hd, hp.enc_n_heads));
        } else {
            q = ggml_cont(ctx,
                          parts::split_heads(ctx, graph::linear(ctx, h, l.q_w, l.q_b), hd, hp.enc_n_heads));
            k = ggml_cont(ctx,
                          parts::split_heads(ctx, graph::mul_mat_f32(ctx, l.k_w, h), hd, hp.enc_n_heads));
            v = ggml_cont(ctx,
                          parts::split_heads(ctx, graph::linear(ctx, h, l.v_w, l.v_b), hd, hp.enc_n_heads));
        }
        // No mask: each frame attends to the whole window, later frames included.
        ggml_tensor * a = parts::attend(ctx, q, k, v, nullptr, E, flash);
        x = ggml_add(ctx, x, graph::linear(ctx, a, l.out_w, l.out_b));
        h = graph::layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
        x = ggml_add(ctx, x, parts::ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b, graph::gelu_erf));
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        ggml_set_name(x, name);
        g.block_outs.push_back(dump_mark_output(x));
    }
    // With no blocks the vector is empty, and front() and back() would be undefined.
    if (!g.block_outs.empty()) {
        g.first_block_out = g.block_outs.front();
        g.last_block_out = g.block_outs.back();
    }

    g.out = graph::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b);
    ggml_set_name(g.out, "enc.final");
    // The output flag keeps the allocator from reusing this memory for other tensors.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Everything needed is reachable from g.out, so a single expansion at the end collects the
    // graph; there are no cache writes to put in order.
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

} // namespace murmex::whisper
