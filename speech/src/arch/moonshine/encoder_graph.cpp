#include "arch/moonshine/graph_parts.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "blocks/tanh.h"
#include "core/dump.h"
#include "core/log.h"

#include <cstdio>

namespace murmex::moonshine {
namespace {

constexpr size_t encoder_graph_nodes = 8192;
constexpr int64_t flash_head_multiple = 16;

ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x_channel_major, ggml_tensor * weight,
                        ggml_tensor * bias, int stride) {
    ggml_tensor * time_major = ggml_cont(ctx, ggml_transpose(ctx, x_channel_major));
    ggml_tensor * y = graph::conv1d_channel_major(ctx, weight, time_major, stride, 0); // [C, L]
    if (bias != nullptr) {
        y = ggml_add(ctx, y, bias);
    }
    return graph::gelu_erf(ctx, y);
}

} // namespace

int32_t encoder_frames(const HParams & hp, int n_samples) {
    int64_t length = n_samples;
    for (size_t i = 0; i < 3 && i < hp.conv_kernel_sizes.size(); ++i) {
        const int64_t kernel = hp.conv_kernel_sizes[i];
        const int64_t stride = hp.conv_strides[i];
        if (length < kernel || stride < 1) {
            return 0;
        }
        length = (length - kernel) / stride + 1;
    }
    return static_cast<int32_t>(length);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_samples,
                                 bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
            static_cast<void *>(ctx), n_samples);
        return g;
    }
    const int32_t t_enc = encoder_frames(hp, n_samples);
    if (t_enc <= 0) {
        log(MURMEX_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
            n_samples);
        return g;
    }
    parts::Heads h = parts::encoder_heads(hp);
    if (flash && h.padded % flash_head_multiple != 0) {
        // Zero padding changes no result; heads of a whole number of SIMD blocks let the CPU back end take
        // its tiled flash-attention kernel over the many encoder frames.
        h.padded = (h.padded + flash_head_multiple - 1) / flash_head_multiple * flash_head_multiple;
    }

    g.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
    ggml_set_name(g.audio, "enc.audio.in");
    ggml_set_input(g.audio);
    dump_mark_output(g.audio);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc);
    ggml_set_name(g.positions, "enc.pos_ids");
    ggml_set_input(g.positions);

    ggml_tensor * x = graph::tanh(
        ctx, graph::conv1d_channel_major(ctx, w.conv0_w, ggml_reshape_2d(ctx, g.audio, n_samples, 1),
                                         hp.conv_strides[0], 0));
    g.conv1 = dump_mark_output(x);
    ggml_set_name(x, "enc.conv1.out");

    const int64_t c0 = x->ne[0], l1 = x->ne[1];
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, c0, l1, 1, 1), hp.groupnorm_num_groups,
                        hp.groupnorm_eps);
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, c0, l1), w.groupnorm_w), w.groupnorm_b);
    g.groupnorm = dump_mark_output(x);
    ggml_set_name(x, "enc.groupnorm.out");

    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, hp.conv_strides[1]);
    g.conv2 = dump_mark_output(x);
    ggml_set_name(x, "enc.conv2.out");
    x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b, hp.conv_strides[2]);
    g.conv3 = dump_mark_output(x);
    ggml_set_name(x, "enc.conv3.out");

    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const EncoderLayer & l = w.enc_layers[i];
        ggml_tensor * z = parts::norm(ctx, x, l.norm_attn);
        ggml_tensor * q = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, l.q, z), h.dim, h.n, t_enc);
        ggml_tensor * k = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, l.k, z), h.dim, h.n, t_enc);
        ggml_tensor * v = ggml_reshape_3d(ctx, graph::mul_mat_f32(ctx, l.v, z), h.dim, h.n, t_enc);
        q = parts::heads_major(ctx, parts::rope(ctx, q, g.positions, h), h);
        k = parts::heads_major(ctx, parts::rope(ctx, k, g.positions, h), h);
        v = parts::heads_major(ctx, v, h);
        ggml_tensor * attended = parts::attention(ctx, q, k, v, nullptr, h, flash);
        ggml_tensor * y = ggml_add(ctx, x, graph::mul_mat_f32(ctx, l.out, attended));
        z = parts::norm(ctx, y, l.norm_ffn);
        ggml_tensor * hidden = graph::gelu_erf(ctx, graph::linear(ctx, z, l.fc1_w, l.fc1_b));
        x = ggml_add(ctx, y, graph::linear(ctx, hidden, l.fc2_w, l.fc2_b));
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        ggml_set_name(x, name);
        g.blocks.push_back(dump_mark_output(x));
    }

    g.output = parts::norm(ctx, x, w.enc_final_norm);
    ggml_set_name(g.output, "enc.final");
    dump_mark_output(g.output);
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, encoder_graph_nodes, false);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    g.t_enc = t_enc;
    return g;
}

} // namespace murmex::moonshine
