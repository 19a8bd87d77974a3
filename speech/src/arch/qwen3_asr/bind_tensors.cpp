/*
 * Finds the speech encoder's and text decoder's tensors by name in a loaded ggml context and
 * stores their handles in QwenAsrWeights, with shapes checked against the hyperparameters.
 * bind_tensors first builds one table of named sizes, and the helpers describe each shape by keys
 * into it, so a size is computed in a single place. Binding runs from the encoder through the
 * embedding and the decoder layers to the final norm and stops at the first failure, which leaves
 * the earlier handles set. The handles point into the context, so it has to outlive them.
 */
#include "arch/qwen3_asr/weights.h"

#include "arch/qwen3_asr/log_fail.h"
#include "core/bind_table.h"

namespace murmex::qwen3_asr {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr const char * tag = "qwen3_asr";
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Shapes follow ggml's order, with the fastest-varying dimension first. A convolution therefore
// reads kernel, kernel, input channels, output channels, and a matrix reads inputs, then outputs.
// Digits stand for themselves: the first convolution takes 1 channel and the next two take e.
bool bind_encoder(ggml_context * ctx, const Dims & dims, QwenAsrWeights & w) {
    return bind_table(ctx, dims,
                      {
                          {"enc.conv.0.weight", C, {"3", "3", "1", "e"}, &w.conv_w[0]},
                          {"enc.conv.0.bias", V, {"e"}, &w.conv_b[0]},
                          {"enc.conv.1.weight", C, {"3", "3", "e", "e"}, &w.conv_w[1]},
                          {"enc.conv.1.bias", V, {"e"}, &w.conv_b[1]},
                          {"enc.conv.2.weight", C, {"3", "3", "e", "e"}, &w.conv_w[2]},
                          {"enc.conv.2.bias", V, {"e"}, &w.conv_b[2]},
                          {"enc.conv_out.weight", M, {"em", "d"}, &w.conv_out_w},
                      },
                      tag);
}

// The layer number i fills the %d in every name. The two feed-forward matrices mirror each other,
// d to f and back to d, so swapping their keys would fail the shape check whenever d and f differ.
bool bind_encoder_layer(ggml_context * ctx, const Dims & dims, int i, EncoderLayer & l) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"d"}, &l.norm_attn_b},
                          {"enc.blocks.%d.attn.q.weight", M, {"d", "d"}, &l.q_w},
                          {"enc.blocks.%d.attn.k.weight", M, {"d", "d"}, &l.k_w},
                          {"enc.blocks.%d.attn.v.weight", M, {"d", "d"}, &l.v_w},
                          {"enc.blocks.%d.attn.out.weight", M, {"d", "d"}, &l.out_w},
                          {"enc.blocks.%d.attn.q.bias", V, {"d"}, &l.q_b},
                          {"enc.blocks.%d.attn.k.bias", V, {"d"}, &l.k_b},
                          {"enc.blocks.%d.attn.v.bias", V, {"d"}, &l.v_b},
                          {"enc.blocks.%d.attn.out.bias", V, {"d"}, &l.out_b},
                          {"enc.blocks.%d.norm_ffn.weight", V, {"d"}, &l.norm_ffn_w},
                          {"enc.blocks.%d.norm_ffn.bias", V, {"d"}, &l.norm_ffn_b},
                          {"enc.blocks.%d.ffn.fc1.weight", M, {"d", "f"}, &l.fc1_w},
                          {"enc.blocks.%d.ffn.fc1.bias", V, {"f"}, &l.fc1_b},
                          {"enc.blocks.%d.ffn.fc2.weight", M, {"f", "d"}, &l.fc2_w},
                          {"enc.blocks.%d.ffn.fc2.bias", V, {"d"}, &l.fc2_b},
                      },
                      tag, i);
}

bool bind_encoder_tail(ggml_context * ctx, const Dims & dims, QwenAsrWeights & w) {
    return bind_table(ctx, dims,
                      {
                          {"enc.ln_post.weight", V, {"d"}, &w.ln_post_w},
                          {"enc.ln_post.bias", V, {"d"}, &w.ln_post_b},
                          {"enc.proj1.weight", M, {"d", "d"}, &w.proj1_w},
                          {"enc.proj1.bias", V, {"d"}, &w.proj1_b},
                          {"enc.proj2.weight", M, {"d", "o"}, &w.proj2_w},
                          {"enc.proj2.bias", V, {"o"}, &w.proj2_b},
                      },
                      tag);
}

// The strings are keys into dims, not sizes, so they have to match the entries that bind_tensors
// puts there.
bool bind_decoder_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayer & l) {
    const causal_lm::LayerNames names{"dec.blocks", "h", "qd", "kvd", "dh", "i"};
    return causal_lm::bind_layer(ctx, dims, names, i, l, tag);
}

} // namespace

// Each of the three convolutions halves the bins and rounds up: 128 goes to 64, 32 and 16, while
// 100 goes to 50, 25 and 13.
int64_t bins_after_convolutions(int64_t mels) {
    for (int i = 0; i < 3; ++i) {
        mels = (mels + 1) / 2;
    }
    return mels;
}

murmex_status bind_tensors(ggml_context * tensors, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (tensors == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t e = hp.enc_downsample_hidden;
    // em is the flattened width after the convolutions, channels times remaining bins, so 480
    // channels and 128 mel bins give 480 * 16 = 7680. qd and kvd are computed from head counts
    // because they need not equal the hidden size: 16 heads of 128 make 2048 even when h is 1024.
    // The int64_t conversion comes before the multiplication, so the product cannot overflow 32
    // bits.
    const Dims dims{
        {"e", e},
        {"em", e * bins_after_convolutions(hp.enc_num_mel_bins)},
        {"d", hp.enc_d_model},
        {"f", hp.enc_ffn_dim},
        {"o", hp.enc_output_dim},
        {"h", hp.dec_hidden},
        {"i", hp.dec_intermediate},
        {"dh", hp.dec_head_dim},
        {"qd", int64_t{hp.dec_n_heads} * hp.dec_head_dim},
        {"kvd", int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim},
    };
    if (!bind_encoder(tensors, dims, w)) {
        return fail;
    }
    // The vector gets its full size before the loop because the table rows hold addresses inside
    // its elements, and growing it later could move them.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!bind_encoder_layer(tensors, dims, i, w.enc_layers[static_cast<size_t>(i)])) {
            return fail;
        }
    }
    if (!bind_encoder_tail(tensors, dims, w)) {
        return fail;
    }
    // The embedding is looked up directly, with its two dimensions checked by hand: ne[0] is the
    // decoder width and ne[1] has one row per vocabulary entry. Its element type is not restricted
    // here.
    w.token_embd = ggml_get_tensor(tensors, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        return log_fail(fail, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
    }
    if (w.token_embd->ne[0] != hp.dec_hidden) {
        return log_fail(fail, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                        static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(hp.dec_hidden));
    }
    if (w.token_embd->ne[1] != hp.vocab_size) {
        return log_fail(fail, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                        static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
    }
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        if (!bind_decoder_layer(tensors, dims, i, l)) {
            return fail;
        }
        // This reads handles that bind_decoder_layer has just set, so it must follow a successful
        // bind. A layer with one of the two matrices quantised differently from the other is
        // refused at load.
        if (l.gate->type != l.up->type) {
            return log_fail(fail, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                            static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
        }
    }
    if (!bind_table(tensors, dims, {{"dec.output_norm.weight", V, {"h"}, &w.output_norm}}, tag)) {
        return fail;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::qwen3_asr
