// Binding the MedASR tensors and fusing each block's batch norm into a scale and a shift.
#include "arch/medasr/medasr.h"

#include "core/bind_table.h"
#include "core/log.h"

#include <cmath>

namespace murmex::medasr {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;

// Binds the tensors of block i, with i filling the %d in each name. The four batch norm tensors go
// into bn instead of the layer weights, in the order weight, bias, running mean, running variance;
// fuse_batch_norm reads them by these positions, so the order must change in both places or not at
// all.
bool bind_block(ggml_context * ctx, const Dims & dims, int i, LayerWeights & l, RawBatchNorm & bn) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"e"}, &l.norm_ff1},
                          {"enc.blocks.%d.ff1_up.weight", M, {"e", "f"}, &l.ff1_up},
                          {"enc.blocks.%d.ff1_down.weight", M, {"f", "e"}, &l.ff1_down},
                          {"enc.blocks.%d.norm_attn.weight", V, {"e"}, &l.norm_attn},
                          {"enc.blocks.%d.attn_q.weight", M, {"e", "e"}, &l.attn_q},
                          {"enc.blocks.%d.attn_k.weight", M, {"e", "e"}, &l.attn_k},
                          {"enc.blocks.%d.attn_v.weight", M, {"e", "e"}, &l.attn_v},
                          {"enc.blocks.%d.attn_o.weight", M, {"e", "e"}, &l.attn_o},
                          {"enc.blocks.%d.norm_conv.weight", V, {"e"}, &l.norm_conv},
                          {"enc.blocks.%d.conv_pointwise1.weight", C, {"1", "e", "2e"}, &l.conv_pointwise1},
                          {"enc.blocks.%d.conv_depthwise.weight", C, {"k", "1", "e"}, &l.conv_depthwise},
                          {"enc.blocks.%d.conv_pointwise2.weight", C, {"1", "e", "e"}, &l.conv_pointwise2},
                          {"enc.blocks.%d.conv_bn.weight", V, {"e"}, &bn[0]},
                          {"enc.blocks.%d.conv_bn.bias", V, {"e"}, &bn[1]},
                          {"enc.blocks.%d.conv_bn.running_mean", V, {"e"}, &bn[2]},
                          {"enc.blocks.%d.conv_bn.running_var", V, {"e"}, &bn[3]},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"e"}, &l.norm_ff2},
                          {"enc.blocks.%d.ff2_up.weight", M, {"e", "f"}, &l.ff2_up},
                          {"enc.blocks.%d.ff2_down.weight", M, {"f", "e"}, &l.ff2_down},
                          {"enc.blocks.%d.norm_post.weight", V, {"e"}, &l.norm_post},
                      },
                      family_name, i);
}

} // namespace

// Looks up every tensor by name and checks it against the shape that the hyperparameters imply. It
// stops at the first table that fails, leaving w partly filled, so the weights are usable only
// after an OK status. fuse_batch_norm comes next, once the tensor data is loaded.
murmex_status bind_tensors(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    const int64_t e = hp.hidden;
    // Gives the symbolic sizes in the tables their values. An n_fft of 512 makes bins 257. The
    // filterbank is checked against mels from the front end and the first dense layer against
    // mel_bins from the encoder, so each is held to its own setting.
    const Dims dims = {
        {"mels", hp.num_mels},
        {"bins", int64_t{hp.n_fft} / 2 + 1},
        {"win", hp.win_length},
        {"mel_bins", hp.num_mel_bins},
        {"e", e},
        {"2e", 2 * e},
        {"f", hp.intermediate},
        {"k", hp.conv_kernel},
        {"sk", hp.sub_kernel},
        {"cs", hp.sub_channels},
        {"v", hp.vocab_size},
    };
    if (!bind_table(ctx, dims,
                    {
                        {"frontend.mel_filterbank", V, {"mels", "bins"}, &w.mel_filterbank},
                        {"frontend.window", V, {"win"}, &w.window},
                        {"enc.subsampling.dense_0.weight", M, {"mel_bins", "e"}, &w.dense_0_w},
                        {"enc.subsampling.dense_0.bias", V, {"e"}, &w.dense_0_b},
                        {"enc.subsampling.conv_0.weight", C, {"sk", "e", "e"}, &w.conv_0_w},
                        {"enc.subsampling.conv_0.bias", V, {"e"}, &w.conv_0_b},
                        {"enc.subsampling.conv_1.weight", C, {"sk", "e", "cs"}, &w.conv_1_w},
                        {"enc.subsampling.conv_1.bias", V, {"cs"}, &w.conv_1_b},
                        {"enc.subsampling.dense_1.weight", M, {"cs", "e"}, &w.dense_1_w},
                        {"enc.subsampling.dense_1.bias", V, {"e"}, &w.dense_1_b},
                    },
                    family_name)) {
        return fail;
    }
    // Both lists are rebuilt with empty entries, so pointers from an earlier binding cannot
    // survive, and they have their full size before bind_block takes addresses inside them.
    w.layers.assign(static_cast<size_t>(hp.n_layers), LayerWeights{});
    w.raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBatchNorm{});
    for (int i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(ctx, dims, i, w.layers[static_cast<size_t>(i)], w.raw_bn[static_cast<size_t>(i)])) {
            return fail;
        }
    }
    // The output projection is stored as a convolution of kernel width 1, from e channels to v
    // vocabulary entries, which is why it is bound with the convolution kind.
    if (!bind_table(ctx, dims,
                    {
                        {"enc.out_norm.weight", V, {"e"}, &w.out_norm},
                        {"ctc.proj.weight", C, {"1", "e", "v"}, &w.ctc_w},
                        {"ctc.proj.bias", V, {"v"}, &w.ctc_b},
                    },
                    family_name)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

// Folds each block's batch norm into y = scale * x + shift. With weight 1, bias 0.1, mean 0.2 and
// variance 0.25, scale is about 2 and shift 0.1 - 0.2 × 2 = -0.3, so x = 0.5 gives 0.7, the same
// as (0.5 - 0.2) / 0.5 + 0.1. The tensors must already hold their data, since the values are read
// here.
murmex_status fuse_batch_norm(const HParams & hp, Weights & w) {
    const int32_t n_layers = hp.n_layers;
    const int32_t e = hp.hidden;
    if (n_layers <= 0 || e <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Catches a call made before binding, and also a second call, because a successful fusion
    // empties raw_bn.
    if (w.raw_bn.size() != static_cast<size_t>(n_layers)) {
        log(MURMEX_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
            w.raw_bn.size(), n_layers);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = static_cast<size_t>(e);
    w.bn_scale.assign(static_cast<size_t>(n_layers), std::vector<float>(n, 0.0f));
    w.bn_shift.assign(static_cast<size_t>(n_layers), std::vector<float>(n, 0.0f));
    // Host copies of the four tensors in the order set by bind_block; the buffers are reused from
    // layer to layer.
    std::array<std::vector<float>, 4> raw;
    for (int32_t i = 0; i < n_layers; ++i) {
        const RawBatchNorm & bn = w.raw_bn[static_cast<size_t>(i)];
        for (size_t j = 0; j < raw.size(); ++j) {
            if (bn[j] == nullptr) {
                log(MURMEX_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
                return MURMEX_STATUS_GGUF_LOAD_ERROR;
            }
            raw[j].resize(n);
            // Reads through the backend interface, since the tensor may not lie in host memory.
            // The byte count assumes 32-bit floats, one per hidden channel.
            ggml_backend_tensor_get(bn[j], raw[j].data(), 0, n * sizeof(float));
        }
        std::vector<float> & scale = w.bn_scale[static_cast<size_t>(i)];
        std::vector<float> & shift = w.bn_shift[static_cast<size_t>(i)];
        for (size_t c = 0; c < n; ++c) {
            // The small constant keeps the divisor above zero for a channel with zero variance,
            // where a weight of 1 gives a scale of about 316.
            scale[c] = raw[0][c] / std::sqrt(raw[3][c] + 1e-5f);
            // Computes bias - mean * scale with a single rounding. It needs the scale from the
            // line before.
            shift[c] = std::fma(-raw[2][c], scale[c], raw[1][c]);
        }
    }
    // Reached only when every layer was fused. After an error raw_bn is still filled, while
    // bn_scale and bn_shift may hold zeros for the layers not yet done.
    w.raw_bn.clear();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::medasr
