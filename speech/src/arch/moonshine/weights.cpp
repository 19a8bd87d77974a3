/*
 * Ties the tensors of a loaded model file to the fields of Weights and lists those used in matrix
 * products. Binding goes through tables that give each tensor's name, kind and shape in symbols,
 * which a shared set of dimensions turns into numbers. The stem comes first, then the encoder
 * layers, the embedding and the decoder layers; the first table that fails ends the load. The
 * product list reads the bound fields, so it needs a successful binding before it.
 */
#include "arch/moonshine/moonshine.h"

#include "core/bind_table.h"
#include "core/repacked_weights.h"

namespace murmex::moonshine {

// Expects checked hyperparameters: three entries in each stem array and positive layer counts.
// After a failure, w may be partly filled and should be dropped. The fields point at tensors of
// weight_ctx, so that context must outlive them.
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w) {
    if (weight_ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Symbols used by the tables below. The product for "2fd" is computed in 64 bits, so a large
    // width from the file can't overflow an int.
    const Dims dims = {
        {"d", hp.enc_d_model},           {"c0", hp.conv_channels[0]},
        {"c1", hp.conv_channels[1]},     {"c2", hp.conv_channels[2]},
        {"k0", hp.conv_kernel_sizes[0]}, {"k1", hp.conv_kernel_sizes[1]},
        {"k2", hp.conv_kernel_sizes[2]}, {"fe", hp.enc_ffn_dim},
        {"fd", hp.dec_ffn_dim},          {"2fd", 2 * int64_t{hp.dec_ffn_dim}},
        {"vocab", hp.vocab_size},
    };
    constexpr WeightKind M = WeightKind::matrix, C = WeightKind::conv, V = WeightKind::vector;
    const auto fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

    // Shapes list the fastest-varying dimension first, as ggml does: a stem kernel is width, input
    // channels, output channels. The first layer takes one channel, the raw waveform, and has no
    // bias. The group norm is sized by d rather than c2, which works because the loader insists
    // that both are equal.
    if (!bind_table(weight_ctx, dims,
                    {
                        {"enc.conv.0.weight", C, {"k0", "1", "c0"}, &w.conv0_w},
                        {"enc.conv.1.weight", C, {"k1", "c0", "c1"}, &w.conv1_w},
                        {"enc.conv.1.bias", V, {"c1"}, &w.conv1_b},
                        {"enc.conv.2.weight", C, {"k2", "c1", "c2"}, &w.conv2_w},
                        {"enc.conv.2.bias", V, {"c2"}, &w.conv2_b},
                        {"enc.conv.norm.weight", V, {"d"}, &w.groupnorm_w},
                        {"enc.conv.norm.bias", V, {"d"}, &w.groupnorm_b},
                        {"enc.final_norm.weight", V, {"d"}, &w.enc_final_norm},
                    },
                    family_name)) {
        return fail;
    }
    // Replaces any earlier entries with empty layers. The size is fixed before the loop, so the
    // field addresses handed to each table stay valid while it binds.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        // The layer index i fills the %d in each name, so one table serves every layer.
        if (!bind_table(weight_ctx, dims,
                        {
                            {"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.norm_attn},
                            {"enc.blocks.%d.attn.q.weight", M, {"d", "d"}, &l.q},
                            {"enc.blocks.%d.attn.k.weight", M, {"d", "d"}, &l.k},
                            {"enc.blocks.%d.attn.v.weight", M, {"d", "d"}, &l.v},
                            {"enc.blocks.%d.attn.out.weight", M, {"d", "d"}, &l.out},
                            {"enc.blocks.%d.norm_ffn.weight", V, {"d"}, &l.norm_ffn},
                            {"enc.blocks.%d.ffn.fc1.weight", M, {"d", "fe"}, &l.fc1_w},
                            {"enc.blocks.%d.ffn.fc1.bias", V, {"fe"}, &l.fc1_b},
                            {"enc.blocks.%d.ffn.fc2.weight", M, {"fe", "d"}, &l.fc2_w},
                            {"enc.blocks.%d.ffn.fc2.bias", V, {"d"}, &l.fc2_b},
                        },
                        family_name, i)) {
            return fail;
        }
    }
    // No separate output matrix is bound: the token embedding also serves as the output head,
    // which is why files with untied embeddings are refused.
    if (!bind_table(weight_ctx, dims,
                    {
                        {"dec.token_embd.weight", M, {"d", "vocab"}, &w.token_embd},
                        {"dec.final_norm.weight", V, {"d"}, &w.dec_final_norm},
                    },
                    family_name)) {
        return fail;
    }
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        // The first feed-forward matrix puts out 2 * fd values and the second takes fd, so the
        // graph has to bring the width down by half between them. With fd = 32, fc1 has 64 outputs
        // and fc2 rows of 32.
        if (!bind_table(weight_ctx, dims,
                        {
                            {"dec.blocks.%d.norm_self.weight", V, {"d"}, &l.norm_self},
                            {"dec.blocks.%d.self_attn.q.weight", M, {"d", "d"}, &l.self_q},
                            {"dec.blocks.%d.self_attn.k.weight", M, {"d", "d"}, &l.self_k},
                            {"dec.blocks.%d.self_attn.v.weight", M, {"d", "d"}, &l.self_v},
                            {"dec.blocks.%d.self_attn.out.weight", M, {"d", "d"}, &l.self_out},
                            {"dec.blocks.%d.norm_cross.weight", V, {"d"}, &l.norm_cross},
                            {"dec.blocks.%d.cross_attn.q.weight", M, {"d", "d"}, &l.cross_q},
                            {"dec.blocks.%d.cross_attn.k.weight", M, {"d", "d"}, &l.cross_k},
                            {"dec.blocks.%d.cross_attn.v.weight", M, {"d", "d"}, &l.cross_v},
                            {"dec.blocks.%d.cross_attn.out.weight", M, {"d", "d"}, &l.cross_out},
                            {"dec.blocks.%d.norm_ffn.weight", V, {"d"}, &l.norm_ffn},
                            {"dec.blocks.%d.ffn.fc1.weight", M, {"d", "2fd"}, &l.fc1_w},
                            {"dec.blocks.%d.ffn.fc1.bias", V, {"2fd"}, &l.fc1_b},
                            {"dec.blocks.%d.ffn.fc2.weight", M, {"fd", "d"}, &l.fc2_w},
                            {"dec.blocks.%d.ffn.fc2.bias", V, {"d"}, &l.fc2_b},
                        },
                        family_name, i)) {
            return fail;
        }
    }
    return MURMEX_STATUS_OK;
}

// Returns borrowed pointers, layer by layer. Norms, biases and stem kernels are left out, and so
// is the token embedding, although it is bound as a matrix.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out;
    for (const EncoderLayer & l : w.enc_layers) {
        out.insert(out.end(), {l.q, l.k, l.v, l.out, l.fc1_w, l.fc2_w});
    }
    for (const DecoderLayer & l : w.dec_layers) {
        // Cross K and V are taken once over every encoder frame; the rest serve the token steps.
        out.insert(out.end(), {l.cross_k, l.cross_v});
        append_step_weights(
            {l.self_q, l.self_k, l.self_v, l.self_out, l.cross_q, l.cross_out, l.fc1_w, l.fc2_w}, out);
    }
    return out;
}

} // namespace murmex::moonshine
