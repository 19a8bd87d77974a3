/*
 * Binds the encoder's named tensors to weight structs, checking them against shapes derived from
 * the model sizes, then turns batch norm statistics into ready-to-use constants. bind_encoder
 * comes first: it fills the layer weights and a parallel list of batch norm tensors.
 * fold_batch_norms then reads both lists by the same index and writes its results into newly
 * allocated backend tensors that the layer structs point to. Where the depthwise kernel allows it,
 * the norm is also multiplied into the taps, so the convolution module can replace scale, bias and
 * shift with one addition.
 */
#include "blocks/conformer_weights.h"

#include "core/bind_table.h"
#include "core/tensor_data.h"

#include <cmath>
#include <vector>

namespace murmex::conformer {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;

// Maps the symbolic names used in the shape tables to sizes. The head size is an integer division,
// so n_heads must be nonzero and should divide d_model: 512 with 8 heads gives 64.
Dims block_dims(const EncoderSizes & s) {
    return {
        {"d", s.d_model},
        {"2d", 2 * s.d_model},
        {"ff", s.d_ff},
        {"heads", s.n_heads},
        {"head_dim", s.d_model / s.n_heads},
        {"kernel", s.kernel},
    };
}

} // namespace

bool bind_pre_encode(ggml_context * weights, const EncoderSizes & sizes, PreEncodeWeights & pre,
                     const char * tag) {
    // Here sub_out is the input width of the output projection, which pre_encode compares with its
    // remaining frequency bins times channels before multiplying.
    const Dims dims = {{"c", sizes.channels}, {"sub_out", sizes.sub_out}, {"d", sizes.d_model}};
    // Shapes are in ggml order, innermost dimension first, so a convolution kernel ends with its
    // output channels.
    return bind_table(weights, dims,
                      {
                          {"enc.pre_encode.conv.0.weight", C, {"3", "3", "1", "c"}, &pre.conv0_w},
                          {"enc.pre_encode.conv.0.bias", V, {"c"}, &pre.conv0_b},
                          {"enc.pre_encode.conv.2.weight", C, {"3", "3", "1", "c"}, &pre.conv2_w},
                          {"enc.pre_encode.conv.2.bias", V, {"c"}, &pre.conv2_b},
                          {"enc.pre_encode.conv.3.weight", C, {"1", "1", "c", "c"}, &pre.conv3_w},
                          {"enc.pre_encode.conv.3.bias", V, {"c"}, &pre.conv3_b},
                          {"enc.pre_encode.conv.5.weight", C, {"3", "3", "1", "c"}, &pre.conv5_w},
                          {"enc.pre_encode.conv.5.bias", V, {"c"}, &pre.conv5_b},
                          {"enc.pre_encode.conv.6.weight", C, {"1", "1", "c", "c"}, &pre.conv6_w},
                          {"enc.pre_encode.conv.6.bias", V, {"c"}, &pre.conv6_b},
                          {"enc.pre_encode.out.weight", M, {"sub_out", "d"}, &pre.out_w},
                          {"enc.pre_encode.out.bias", V, {"d"}, &pre.out_b},
                      },
                      tag);
}

// The index i goes to bind_table for the %d in the names. The four batch norm tensors land in bn
// rather than in the layer, because the graph uses only the scale and shift that fold_batch_norms
// derives from them.
bool bind_block(ggml_context * weights, const EncoderSizes & sizes, int i, ConformerLayerWeights & l,
                BatchNormTensors & bn, const char * tag) {
    return bind_table(weights, block_dims(sizes),
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"d"}, &l.ff1_norm_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"d"}, &l.ff1_norm_b},
                          {"enc.blocks.%d.ff1.linear1.weight", M, {"d", "ff"}, &l.ff1_linear1_w},
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"ff"}, &l.ff1_linear1_b},
                          {"enc.blocks.%d.ff1.linear2.weight", M, {"ff", "d"}, &l.ff1_linear2_w},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"d"}, &l.ff1_linear2_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.attn_norm_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"d"}, &l.attn_norm_b},
                          {"enc.blocks.%d.attn.linear_q.weight", M, {"d", "d"}, &l.q_w},
                          {"enc.blocks.%d.attn.linear_q.bias", V, {"d"}, &l.q_b},
                          {"enc.blocks.%d.attn.linear_k.weight", M, {"d", "d"}, &l.k_w},
                          {"enc.blocks.%d.attn.linear_k.bias", V, {"d"}, &l.k_b},
                          {"enc.blocks.%d.attn.linear_v.weight", M, {"d", "d"}, &l.v_w},
                          {"enc.blocks.%d.attn.linear_v.bias", V, {"d"}, &l.v_b},
                          {"enc.blocks.%d.attn.linear_out.weight", M, {"d", "d"}, &l.out_w},
                          {"enc.blocks.%d.attn.linear_out.bias", V, {"d"}, &l.out_b},
                          {"enc.blocks.%d.attn.linear_pos.weight", M, {"d", "d"}, &l.pos_w},
                          {"enc.blocks.%d.attn.pos_bias_u", V, {"head_dim", "heads"}, &l.pos_bias_u},
                          {"enc.blocks.%d.attn.pos_bias_v", V, {"head_dim", "heads"}, &l.pos_bias_v},
                          {"enc.blocks.%d.norm_conv.weight", V, {"d"}, &l.conv_norm_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"d"}, &l.conv_norm_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "d", "2d"}, &l.pw1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2d"}, &l.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"kernel", "1", "d"}, &l.dw_w},
                          {"enc.blocks.%d.conv.depthwise.bias", V, {"d"}, &l.dw_b},
                          {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "d", "d"}, &l.pw2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"d"}, &l.pw2_b},
                          {"enc.blocks.%d.conv.bn.weight", V, {"d"}, &bn.weight},
                          {"enc.blocks.%d.conv.bn.bias", V, {"d"}, &bn.bias},
                          {"enc.blocks.%d.conv.bn.running_mean", V, {"d"}, &bn.running_mean},
                          {"enc.blocks.%d.conv.bn.running_var", V, {"d"}, &bn.running_var},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"d"}, &l.ff2_norm_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"d"}, &l.ff2_norm_b},
                          {"enc.blocks.%d.ff2.linear1.weight", M, {"d", "ff"}, &l.ff2_linear1_w},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"ff"}, &l.ff2_linear1_b},
                          {"enc.blocks.%d.ff2.linear2.weight", M, {"ff", "d"}, &l.ff2_linear2_w},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"d"}, &l.ff2_linear2_b},
                          {"enc.blocks.%d.norm_out.weight", V, {"d"}, &l.out_norm_w},
                          {"enc.blocks.%d.norm_out.bias", V, {"d"}, &l.out_norm_b},
                      },
                      tag, i);
}

// Stops at the first failed table and returns false, leaving later layers at their empty defaults.
bool bind_encoder(ggml_context * weights, const EncoderSizes & sizes, int n_layers, PreEncodeWeights & pre,
                  std::vector<ConformerLayerWeights> & layers, std::vector<BatchNormTensors> & norms,
                  const char * tag) {
    // Both lists are sized before binding, since the tables take addresses of their elements and a
    // later resize could move them. Equal lengths also let fold_batch_norms pair them by index.
    // n_layers must not be negative, as the cast would make it huge.
    layers.assign(static_cast<size_t>(n_layers), ConformerLayerWeights{});
    norms.assign(static_cast<size_t>(n_layers), BatchNormTensors{});
    if (!bind_pre_encode(weights, sizes, pre, tag)) {
        return false;
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        if (!bind_block(weights, sizes, static_cast<int>(i), layers[i], norms[i], tag)) {
            return false;
        }
    }
    return true;
}

namespace {

// The depthwise taps [K, 1, d] as floats; false for a type other than F32 or F16.
bool read_taps(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr || t->type == GGML_TYPE_F32) {
        return read_backend_f32(t, out);
    }
    // The half floats are fetched as one flat run of bytes, which matches element order only for a
    // contiguous tensor.
    if (t->type != GGML_TYPE_F16 || !ggml_is_contiguous(t)) {
        return false;
    }
    std::vector<ggml_fp16_t> half(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    out.resize(half.size());
    ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(half.size()));
    return true;
}

// Accepts only a depthwise kernel with one input channel per group and d groups, in a type
// read_taps can convert. A missing bias is fine. Layers that fail this still get bn_scale and
// bn_shift.
bool folds_into_taps(const ConformerLayerWeights & l, int64_t d) {
    return l.dw_w != nullptr && (l.dw_w->type == GGML_TYPE_F32 || l.dw_w->type == GGML_TYPE_F16) &&
           l.dw_w->ne[1] == 1 && l.dw_w->ne[2] == d && (l.dw_b == nullptr || l.dw_b->type == GGML_TYPE_F32);
}

} // namespace

// The context and buffer are handed back through the references and must outlive the layers that
// point into them. Both can already be set when an error is returned, so the caller has to release
// them then too. norms needs at least as many entries as layers. With no layers, neither reference
// is touched.
murmex_status fold_batch_norms(std::span<ConformerLayerWeights> layers,
                               std::span<const BatchNormTensors> norms, int64_t d, ggml_backend_t backend,
                               ggml_context *& ctx, ggml_backend_buffer_t & buffer,
                               murmex_status read_error) {
    if (layers.empty()) {
        return MURMEX_STATUS_OK;
    }
    // Room for up to four tensor headers per layer, so 24 layers reserve 96 plus a small margin.
    // The last field turns off data allocation in the context; the values live in the backend
    // buffer.
    ggml_init_params params{4 * layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Every tensor is declared before the buffer is allocated, because the allocation covers only
    // those already in the context. Values are therefore written in a second loop.
    for (ConformerLayerWeights & l : layers) {
        l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        if (folds_into_taps(l, d)) {
            // The channel is innermost here, the reverse of the source kernel, to suit the
            // channel-major convolution path.
            l.dw_taps_bn = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, l.dw_w->ne[0]);
            l.dw_shift_bn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        }
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> gamma, beta, mean, var, taps, bias, scale(static_cast<size_t>(d)),
        shift(static_cast<size_t>(d));
    for (size_t i = 0; i < layers.size(); ++i) {
        const BatchNormTensors & bn = norms[i];
        if (!read_backend_f32(bn.weight, gamma) || !read_backend_f32(bn.bias, beta) ||
            !read_backend_f32(bn.running_mean, mean) || !read_backend_f32(bn.running_var, var)) {
            return read_error;
        }
        for (size_t c = 0; c < static_cast<size_t>(d); ++c) {
            // Rewrites gamma * (x - mean) / sqrt(var + eps) + beta as x * scale + shift. With
            // gamma 2, var 4, mean 3 and beta 1, scale is about 1 and shift about -2, so x = 5
            // gives 3 either way. The small constant keeps a zero variance from dividing by zero.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ConformerLayerWeights & l = layers[i];
        ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        // This upload must precede the folding below, which adds the convolution bias to the same
        // shift array. Paths using bn_shift add that bias themselves and would otherwise count it
        // twice.
        ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
        if (l.dw_taps_bn == nullptr) {
            continue;
        }
        if (!read_taps(l.dw_w, taps) || (l.dw_b != nullptr && !read_backend_f32(l.dw_b, bias))) {
            return read_error;
        }
        const size_t kernel = static_cast<size_t>(l.dw_w->ne[0]);
        std::vector<float> folded(taps.size());
        for (size_t c = 0; c < static_cast<size_t>(d); ++c) {
            for (size_t k = 0; k < kernel; ++k) {
                // Transposes while scaling. With 9 taps and d = 512, tap 3 of channel 2 moves from
                // index 21 to 3 * 512 + 2 = 1538.
                folded[k * static_cast<size_t>(d) + c] = taps[c * kernel + k] * scale[c];
            }
            // Since (conv + b) * scale + shift equals conv * scale + (b * scale + shift), the bias
            // must be scaled before joining the shift: b = 0.5, scale 1 and shift -2 give -1.5.
            shift[c] += l.dw_b != nullptr ? bias[c] * scale[c] : 0.0f;
        }
        ggml_backend_tensor_set(l.dw_taps_bn, folded.data(), 0, folded.size() * sizeof(float));
        ggml_backend_tensor_set(l.dw_shift_bn, shift.data(), 0, shift.size() * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::conformer
