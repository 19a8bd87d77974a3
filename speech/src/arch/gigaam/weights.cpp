// Binding the GigaAM tensors by table: front end, subsampling, conformer blocks, and the head in use.
#include "arch/gigaam/gigaam.h"

#include "core/bind_table.h"
#include "core/log.h"

namespace murmex::gigaam {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
// Must equal the number of rows in the table of bind_block, since build_weights uses it to judge
// the layer count: 6 for each of the two feed-forward parts with its norm, 10 for convolution, 10
// for attention and 2 for the last norm. A row added or removed there needs a change here.
constexpr int64_t tensors_per_block = 34;

// Binds the tensors of block i into b; the index fills the %d of the names. The shape symbols are
// keys of dims, fastest dimension first, so {"d", "f"} is a matrix that takes d inputs to f
// outputs. The first pointwise convolution widens to 2d while the depthwise one works on d
// channels, so the width is halved between them.
bool bind_block(ggml_context * ctx, const Dims & dims, int i, BlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"d"}, &b.norm_ff1_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"d"}, &b.norm_ff1_b},
                          {"enc.blocks.%d.ff1.linear1.weight", M, {"d", "f"}, &b.ff1_linear1_w},
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"f"}, &b.ff1_linear1_b},
                          {"enc.blocks.%d.ff1.linear2.weight", M, {"f", "d"}, &b.ff1_linear2_w},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"d"}, &b.ff1_linear2_b},
                          {"enc.blocks.%d.norm_conv.weight", V, {"d"}, &b.norm_conv_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"d"}, &b.norm_conv_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", C, {"1", "d", "2d"}, &b.pointwise1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2d"}, &b.pointwise1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"k", "1", "d"}, &b.depthwise_w},
                          {"enc.blocks.%d.conv.depthwise.bias", V, {"d"}, &b.depthwise_b},
                          {"enc.blocks.%d.conv.ln.weight", V, {"d"}, &b.conv_ln_w},
                          {"enc.blocks.%d.conv.ln.bias", V, {"d"}, &b.conv_ln_b},
                          {"enc.blocks.%d.conv.pointwise2.weight", C, {"1", "d", "d"}, &b.pointwise2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"d"}, &b.pointwise2_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &b.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"d"}, &b.norm_attn_b},
                          {"enc.blocks.%d.attn.linear_q.weight", M, {"d", "d"}, &b.q_w},
                          {"enc.blocks.%d.attn.linear_q.bias", V, {"d"}, &b.q_b},
                          {"enc.blocks.%d.attn.linear_k.weight", M, {"d", "d"}, &b.k_w},
                          {"enc.blocks.%d.attn.linear_k.bias", V, {"d"}, &b.k_b},
                          {"enc.blocks.%d.attn.linear_v.weight", M, {"d", "d"}, &b.v_w},
                          {"enc.blocks.%d.attn.linear_v.bias", V, {"d"}, &b.v_b},
                          {"enc.blocks.%d.attn.linear_out.weight", M, {"d", "d"}, &b.out_w},
                          {"enc.blocks.%d.attn.linear_out.bias", V, {"d"}, &b.out_b},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"d"}, &b.norm_ff2_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"d"}, &b.norm_ff2_b},
                          {"enc.blocks.%d.ff2.linear1.weight", M, {"d", "f"}, &b.ff2_linear1_w},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"f"}, &b.ff2_linear1_b},
                          {"enc.blocks.%d.ff2.linear2.weight", M, {"f", "d"}, &b.ff2_linear2_w},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"d"}, &b.ff2_linear2_b},
                          {"enc.blocks.%d.norm_out.weight", V, {"d"}, &b.norm_out_w},
                          {"enc.blocks.%d.norm_out.bias", V, {"d"}, &b.norm_out_b},
                      },
                      family_name, i);
}

// Walks the context's tensor list, front end and head included. An empty context gives 0, which
// makes build_weights refuse any positive layer count.
int64_t count_tensors(ggml_context * ctx) {
    int64_t n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        ++n;
    }
    return n;
}

} // namespace

// Fills w from the tensors in ctx: front end and subsampling, then the encoder blocks, then the
// head named by hp. A null context is an invalid argument; any other failure is a load error.
// Binding stops at the first table that fails and leaves w partly filled, so w is usable only
// after MURMEX_STATUS_OK.
murmex_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;
    // The block list is sized by the file's count; one the tensors cannot fill is refused before that.
    const int64_t in_file = count_tensors(ctx);
    // This is a lower bound only; the tables below do the exact matching. A two-layer transducer
    // file with one LSTM layer holds 84 tensors: 6 before the blocks, 68 in them and 10 in the
    // head. Two layers need 68 and pass, while a claim of three needs 102 and is refused. The
    // products are 64-bit, so a huge count cannot wrap around and slip under the limit. The factor
    // 3 stands for Wx, Wh and bias.
    if (int64_t{hp.n_layers} * tensors_per_block > in_file || int64_t{hp.pred_n_layers} * 3 > in_file) {
        log(MURMEX_LOG_ERROR, "gigaam: layer counts (encoder %d, predictor %d) exceed the file's %lld tensors",
            hp.n_layers, hp.pred_n_layers, static_cast<long long>(in_file));
        return fail;
    }
    const int64_t d = hp.d_model;
    const int64_t v = hp.num_classes();
    // Gives the symbols in the tables their sizes; a symbol used in a row needs an entry here. The
    // class count "v" and the predictor vocabulary "pv" come from separate settings and are kept
    // apart. Sizes that are multiplied are widened to 64 bits first. An n_fft of 64 gives 33 bins.
    const Dims dims = {
        {"bins", int64_t{hp.n_fft} / 2 + 1},
        {"mels", hp.num_mels},
        {"win", hp.win_length},
        {"s", hp.subs_kernel_size},
        {"c", hp.feat_in},
        {"d", d},
        {"2d", 2 * d},
        {"f", hp.d_ff},
        {"k", hp.conv_kernel},
        {"v", v},
        {"h", hp.pred_hidden},
        {"4h", 4 * int64_t{hp.pred_hidden}},
        {"pv", hp.pred_vocab},
        {"j", hp.joint_hidden},
    };
    // The filterbank is bound with the vector kind although it has two dimensions. Its bins come
    // first, so the weights of one mel band lie next to each other.
    if (!bind_table(ctx, dims,
                    {
                        {"frontend.mel_filterbank", V, {"bins", "mels"}, &w.mel_filterbank},
                        {"frontend.window", V, {"win"}, &w.window},
                        {"enc.pre_encode.conv.0.weight", C, {"s", "c", "d"}, &w.conv0_w},
                        {"enc.pre_encode.conv.0.bias", V, {"d"}, &w.conv0_b},
                        {"enc.pre_encode.conv.2.weight", C, {"s", "d", "d"}, &w.conv2_w},
                        {"enc.pre_encode.conv.2.bias", V, {"d"}, &w.conv2_b},
                    },
                    family_name)) {
        return fail;
    }
    // The list gets its full size before any binding, because the tables store through addresses
    // inside its elements and growing it later would move them. Assigning also clears blocks left
    // from an earlier call.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), BlockWeights{});
    for (int i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(ctx, dims, i, w.blocks[static_cast<size_t>(i)])) {
            return fail;
        }
    }
    // A CTC model ends here, and the predictor and joint members of w keep whatever they held.
    // Every other head kind is bound as a transducer.
    if (hp.head_kind == head_ctc) {
        return bind_table(ctx, dims,
                          {
                              {"head.ctc.weight", C, {"1", "d", "v"}, &w.ctc_w},
                              {"head.ctc.bias", V, {"v"}, &w.ctc_b},
                          },
                          family_name)
                   ? MURMEX_STATUS_OK
                   : fail;
    }
    if (!bind_table(ctx, dims, {{"pred.embed.weight", M, {"h", "pv"}, &w.embed}}, family_name)) {
        return fail;
    }
    // Sized before the loop for the same reason as the blocks. With a hidden size of 16, both
    // matrices must be 16 by 64 and the bias 64 long.
    w.lstm.assign(static_cast<size_t>(hp.pred_n_layers), LstmLayerWeights{});
    for (int l = 0; l < hp.pred_n_layers; ++l) {
        LstmLayerWeights & layer = w.lstm[static_cast<size_t>(l)];
        if (!bind_table(ctx, dims,
                        {
                            {"pred.lstm.%d.Wx", M, {"h", "4h"}, &layer.wx},
                            {"pred.lstm.%d.Wh", M, {"h", "4h"}, &layer.wh},
                            {"pred.lstm.%d.bias", V, {"4h"}, &layer.bias},
                        },
                        family_name, l)) {
            return fail;
        }
    }
    // The encoder (d) and predictor (h) outputs are both projected to the joint width j, which
    // lets them be combined before the last matrix maps j to the v classes.
    return bind_table(ctx, dims,
                      {
                          {"joint.enc.weight", M, {"d", "j"}, &w.joint_enc_w},
                          {"joint.enc.bias", V, {"j"}, &w.joint_enc_b},
                          {"joint.pred.weight", M, {"h", "j"}, &w.joint_pred_w},
                          {"joint.pred.bias", V, {"j"}, &w.joint_pred_b},
                          {"joint.out.weight", M, {"j", "v"}, &w.joint_out_w},
                          {"joint.out.bias", V, {"v"}, &w.joint_out_b},
                      },
                      family_name)
               ? MURMEX_STATUS_OK
               : fail;
}

// Lists the eight feed-forward and attention matrices of each block, in block order, so two blocks
// give 16 entries. Convolution, predictor and joint weights are left out. The pointers are copied
// as they are, so call it after build_weights has succeeded; with no blocks the result is empty.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out;
    for (const BlockWeights & b : w.blocks) {
        out.insert(out.end(), {b.ff1_linear1_w, b.ff1_linear2_w, b.q_w, b.k_w, b.v_w, b.out_w,
                               b.ff2_linear1_w, b.ff2_linear2_w});
    }
    return out;
}

} // namespace murmex::gigaam
