#include "arch/moonshine/graph_parts.h"

#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "blocks/tanh.h"
#include "blocks/windowed_conv.h"
#include "core/dump.h"
#include "core/log.h"

#include <cstdio>

namespace murmex::moonshine {
namespace {

constexpr size_t encoder_graph_nodes = 8192;
constexpr int64_t flash_head_multiple = 16;

// Channel-major x [C_in, L] through a stem kernel (tap-major, see moonshine.h) plus its bias, then GELU:
// [C_out, L'].
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                        int kernel, int stride) {
    const int64_t count = (x->ne[1] - kernel) / stride + 1;
    ggml_tensor * y = graph::windowed_conv1d(ctx, weight, x, stride, count, weight->type == GGML_TYPE_F16);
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

    // The first kernel's padded taps read past the last window: zeros, uploaded with the samples.
    const int64_t first_taps = w.conv0_w->ne[0];
    const int64_t tail = first_taps - hp.conv_kernel_sizes[0];
    g.audio_input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples + tail);
    ggml_set_name(g.audio_input, "enc.audio.padded");
    ggml_set_input(g.audio_input);
    g.audio = ggml_view_1d(ctx, g.audio_input, n_samples, 0);
    ggml_set_name(g.audio, "enc.audio.in");
    dump_mark_output(g.audio);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc);
    ggml_set_name(g.positions, "enc.pos_ids");
    ggml_set_input(g.positions);

    const int64_t l1 = (n_samples - hp.conv_kernel_sizes[0]) / hp.conv_strides[0] + 1;
    ggml_tensor * x = graph::tanh(
        ctx, graph::windowed_conv1d(ctx, w.conv0_w, ggml_reshape_2d(ctx, g.audio_input, 1, n_samples + tail),
                                    hp.conv_strides[0], l1, false));
    g.conv1 = dump_mark_output(x);
    ggml_set_name(x, "enc.conv1.out");

    // One group normalises the whole tensor: a layer norm over it as one row, whose sums the back end
    // vectorises (its group norm sums element by element).
    const int64_t c0 = x->ne[0];
    x = ggml_norm(ctx, ggml_reshape_1d(ctx, x, c0 * l1), hp.groupnorm_eps);
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, c0, l1), w.groupnorm_w), w.groupnorm_b);
    g.groupnorm = dump_mark_output(x);
    ggml_set_name(x, "enc.groupnorm.out");

    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, hp.conv_kernel_sizes[1], hp.conv_strides[1]);
    g.conv2 = dump_mark_output(x);
    ggml_set_name(x, "enc.conv2.out");
    x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b, hp.conv_kernel_sizes[2], hp.conv_strides[2]);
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
    // The samples' view is a node of its own only so that the dumps can read it.
    ggml_build_forward_expand(g.graph, g.audio);
    ggml_build_forward_expand(g.graph, g.output);
    g.t_enc = t_enc;
    return g;
}

} // namespace murmex::moonshine
