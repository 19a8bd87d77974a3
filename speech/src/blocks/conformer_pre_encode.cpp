// The 8x convolutional subsampling front of the FastConformer.

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/subsampling_conv.h"
#include "core/log.h"

#include <cstdio>
#include <string>

namespace murmex::conformer {

namespace {

struct Namer {
    const char * prefix;
    void operator()(ggml_tensor * t, const char * step) const {
        if (prefix != nullptr) {
            ggml_format_name(t, "%s.%s", prefix, step);
        }
    }
};

// The bias is widened to one row per channel first: added from a single value per channel, the CPU back
// end adds one element at a time (on 10 s at 2 threads, 34 ms for the first convolution's output against
// 17 ms).
ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    if (b == nullptr) {
        return x;
    }
    const int64_t channels = ggml_nelements(b);
    ggml_tensor * rows =
        ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, b, 1, 1, channels, 1), x->ne[0], 1, channels, 1);
    return ggml_add(ctx, x, rows);
}

ggml_tensor * mask_input(ggml_context * ctx, int64_t frames, int64_t batch, const char * name) {
    ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, batch);
    ggml_set_name(m, name);
    ggml_set_input(m);
    return m;
}

// Zero padding of 2 in front and 1 behind in width and height (the causal front).
ggml_tensor * causal_pad(ggml_context * ctx, ggml_tensor * x) {
    return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor * depthwise_channels_first(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, bool direct,
                                       int pad) {
    if (direct) {
        return graph::conv2d_dw_f32(ctx, kernel, x, 2, 2, pad, pad, 1, 1);
    }
    return graph::conv2d_depthwise_im2col(ctx, kernel, x, 2, 2, pad, pad, 1, 1);
}

// The first convolution (one input channel, stride 2) of one utterance as a product with the gathered
// patches first: its output [W', H', C] comes out of the product in place, with no permute (the other
// operand order needs a transposing copy of the whole output). The taps are padded to 16 with zeros. On
// 10 s at 2 threads this took 55 ms against 90 ms for the direct kernel.
ggml_tensor * single_channel_conv_s2(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int pad) {
    // [K, W', H', 1]
    ggml_tensor * cols = ggml_im2col(ctx, kernel, x, 2, 2, pad, pad, 1, 1, true, GGML_TYPE_F32);
    const int64_t taps = cols->ne[0];
    const int64_t w_out = cols->ne[1];
    const int64_t h_out = cols->ne[2];
    const int64_t c_out = kernel->ne[3];
    const int extra = static_cast<int>((16 - taps % 16) % 16);
    ggml_tensor * patches = ggml_pad(ctx, ggml_reshape_2d(ctx, cols, taps, w_out * h_out), extra, 0, 0, 0);
    ggml_tensor * taps_by_channel = ggml_pad(ctx, ggml_reshape_2d(ctx, kernel, taps, c_out), extra, 0, 0, 0);
    ggml_tensor * y = ggml_mul_mat(ctx, patches, taps_by_channel); // [W'*H', C]
    return ggml_reshape_4d(ctx, y, w_out, h_out, c_out, 1);
}

// ggml_conv_2d gathers its input as F16; an F32 kernel keeps the input in F32.
ggml_tensor * pointwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, bool f32_im2col) {
    if (f32_im2col || kernel->type == GGML_TYPE_F32) {
        return graph::conv2d_im2col(ctx, kernel, x, 1, 1, 0, 0, 1, 1);
    }
    return ggml_conv_2d(ctx, kernel, x, 1, 1, 0, 0, 1, 1);
}

// The channels-last form keeps every stage as [C, W, H, B] with the channel innermost: the 3x3 convolutions
// run vectorised over channels with their biases (subsampling_conv.h), the pointwise convolutions are plain
// products and every bias adds one contiguous row. The channels-first form [W, H, C, B] serves back ends
// without the direct depthwise kernel and other kernel sizes.
struct Layout {
    bool channels_last;

    int time_dim() const { return channels_last ? 2 : 1; }

    // Masks come as [1, T, 1, B]; channels last they broadcast as [1, 1, T, B].
    ggml_tensor * apply_mask(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask) const {
        if (channels_last) {
            mask = ggml_reshape_4d(ctx, mask, 1, 1, mask->ne[1], mask->ne[3]);
        }
        return ggml_mul(ctx, x, mask);
    }

    // Channels last, each ReLU overwrites the product or sum before it, so no further buffer of the front's
    // largest size is allocated and first touched.
    ggml_tensor * relu(ggml_context * ctx, ggml_tensor * x) const {
        return channels_last ? ggml_relu_inplace(ctx, x) : ggml_relu(ctx, x);
    }

    ggml_tensor * bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) const {
        if (b == nullptr || !channels_last) {
            return add_channel_bias(ctx, x, b);
        }
        return ggml_add(ctx, x, b);
    }
};

// Pointwise convolution on [C_in, W, H, B]: a product over the channel rows.
ggml_tensor * pointwise_channels_last(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x) {
    const int64_t c_in = kernel->ne[2];
    const int64_t c_out = kernel->ne[3];
    ggml_tensor * rows = ggml_reshape_2d(ctx, x, c_in, x->ne[1] * x->ne[2] * x->ne[3]);
    ggml_tensor * y = graph::mul_mat_f32(ctx, ggml_reshape_2d(ctx, kernel, c_in, c_out), rows);
    return ggml_reshape_4d(ctx, y, c_out, x->ne[1], x->ne[2], x->ne[3]);
}

} // namespace

ggml_tensor * pre_encode(ggml_context * ctx, const PreEncodeWeights & w, ggml_tensor * mel,
                         const SwitchBytes & sw, const char * prefix, const char * model_name,
                         PreEncodeMasks * masks) {
    const Namer name{prefix};
    const bool causal = sw.causal != 0;
    const int pad = causal ? 0 : 1;
    const int64_t batch = mel->ne[3];
    const bool three_by_three = w.conv0_w->ne[0] == 3 && w.conv0_w->ne[1] == 3 && w.conv0_w->ne[2] == 1 &&
                                w.conv2_w->ne[0] == 3 && w.conv2_w->ne[1] == 3 && w.conv5_w->ne[0] == 3 &&
                                w.conv5_w->ne[1] == 3;
    const Layout layout{sw.direct_dw_pre_encode != 0 && sw.direct_conv0 != 0 && three_by_three};
    const FrontPadding & padding = causal ? causal_padding : symmetric_padding;
    auto frames = [&](const ggml_tensor * t) { return t->ne[layout.time_dim()]; };

    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)); // [n_mels, T, 1, B]
    name(x, "mel_t");

    auto depthwise = [&](ggml_tensor * kernel, ggml_tensor * in) {
        return depthwise_channels_first(ctx, kernel, in, sw.direct_dw_pre_encode != 0, pad);
    };
    auto pointwise_conv = [&](ggml_tensor * kernel, ggml_tensor * in) {
        return layout.channels_last ? pointwise_channels_last(ctx, kernel, in)
                                    : pointwise(ctx, kernel, in, sw.kestrel_s3 != 0);
    };

    if (layout.channels_last) {
        // The first convolution, its ReLU and mask and the first depthwise convolution in one pass.
        ggml_tensor * valid_s1 = nullptr;
        if (masks != nullptr) {
            valid_s1 = mask_input(ctx, front_out_size(x->ne[1], padding), batch, "pre_encode.valid_mask.s1");
            masks->valid_s1 = valid_s1;
        }
        x = first_convs_s2(ctx, x, w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, valid_s1, padding);
    } else {
        if (causal) {
            x = causal_pad(ctx, x);
        }
        if (sw.direct_conv0 && batch == 1 && w.conv0_w->type == GGML_TYPE_F32) {
            x = single_channel_conv_s2(ctx, w.conv0_w, x, pad);
        } else {
            x = sw.direct_conv0 ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1)
                                : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, pad, pad, 1, 1);
        }
        x = layout.bias(ctx, x, w.conv0_b);
        name(x, "conv0");
        x = layout.relu(ctx, x);
        name(x, "relu0");
        if (masks != nullptr) {
            masks->valid_s1 = mask_input(ctx, frames(x), batch, "pre_encode.valid_mask.s1");
            x = layout.apply_mask(ctx, x, masks->valid_s1);
        }
        if (causal) {
            x = causal_pad(ctx, x);
        }
        x = layout.bias(ctx, depthwise(w.conv2_w, x), w.conv2_b);
    }
    name(x, "conv2");
    if (masks != nullptr) {
        masks->valid_s2 = mask_input(ctx, frames(x), batch, "pre_encode.valid_mask.s2");
        if (sw.kestrel_s2) {
            x = layout.apply_mask(ctx, x, masks->valid_s2);
        }
    }
    x = layout.bias(ctx, pointwise_conv(w.conv3_w, x), w.conv3_b);
    name(x, "conv3");
    x = layout.relu(ctx, x);
    name(x, "relu3");
    if (masks != nullptr) {
        if (sw.kestrel_s2) {
            masks->extent_s2 = mask_input(ctx, frames(x), batch, "pre_encode.extent_mask.s2");
            x = layout.apply_mask(ctx, x, masks->extent_s2);
        } else {
            x = layout.apply_mask(ctx, x, masks->valid_s2);
        }
    }

    if (layout.channels_last) {
        x = depthwise_s2(ctx, x, w.conv5_w, w.conv5_b, padding);
    } else {
        if (causal) {
            x = causal_pad(ctx, x);
        }
        x = layout.bias(ctx, depthwise(w.conv5_w, x), w.conv5_b);
    }
    name(x, "conv5");
    if (masks != nullptr) {
        masks->valid_s3 = mask_input(ctx, frames(x), batch, "pre_encode.valid_mask.s3");
        if (sw.kestrel_s3) {
            x = layout.apply_mask(ctx, x, masks->valid_s3);
        }
    }
    x = layout.bias(ctx, pointwise_conv(w.conv6_w, x), w.conv6_b);
    name(x, "conv6");
    x = layout.relu(ctx, x);
    name(x, "relu6");
    if (masks != nullptr) {
        if (sw.kestrel_s3) {
            masks->extent_s3 = mask_input(ctx, frames(x), batch, "pre_encode.extent_mask.s3");
            x = layout.apply_mask(ctx, x, masks->extent_s3);
        } else {
            x = layout.apply_mask(ctx, x, masks->valid_s3);
        }
    }

    // [F', T', C, B] or, channels last, [C, F', T', B]
    const int64_t f_out = x->ne[layout.channels_last ? 1 : 0];
    const int64_t t_out = frames(x);
    const int64_t channels = x->ne[layout.channels_last ? 0 : 2];
    if (f_out * channels != w.out_w->ne[0]) {
        log(MURMEX_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
            model_name != nullptr ? model_name : "conformer", static_cast<long long>(f_out * channels),
            static_cast<long long>(w.out_w->ne[0]));
        return nullptr;
    }
    // The output projection reads each frame as [F', C] with the frequency innermost.
    x = layout.channels_last ? ggml_permute(ctx, x, 1, 0, 2, 3) : ggml_permute(ctx, x, 0, 2, 1, 3);
    name(x, "permuted");
    x = ggml_cont(ctx, x);
    name(x, "flat_pre");
    x = ggml_reshape_3d(ctx, x, f_out * channels, t_out, batch);
    name(x, "flat");
    x = graph::mul_mat_f32(ctx, w.out_w, x);
    name(x, "linear");
    if (w.out_b != nullptr) {
        x = ggml_add(ctx, x, w.out_b);
    }
    name(x, "out");
    return x;
}

} // namespace murmex::conformer
