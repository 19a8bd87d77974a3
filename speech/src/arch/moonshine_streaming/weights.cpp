/*
 * Points the streaming Moonshine model's weight struct at the tensors of a ggml context and checks
 * them on the way. The hyperparameters become a table of named sizes, and rows of tensor name,
 * kind, shape and destination are handed to bind_table, which resolves the shapes through it. The
 * order is embedder, encoder blocks, adapter, the decoder tensors outside its blocks, then the
 * decoder blocks. The first group that does not fit ends the call with a load error.
 */
#include "arch/moonshine_streaming/model.h"

#include "core/bind_table.h"

namespace murmex::moonshine_streaming {

// After a failure w still holds the groups bound before the bad one, so the caller must not run a
// model with it. The layer counts must not be negative, as they are cast to size_t.
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w) {
    if (weight_ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The products are widened to int64_t before multiplying, so they are not computed in int.
    // With 4 encoder heads of 8 and a decoder ffn of 64, inner is 32 and 2fd is 128.
    const Dims dims = {
        {"fl", hp.frame_len},
        {"de", hp.enc_d_model},
        {"2de", 2 * int64_t{hp.enc_d_model}},
        {"inner", int64_t{hp.enc_n_heads} * hp.enc_head_dim},
        {"fe", hp.enc_ffn_dim},
        {"d", hp.dec_d_model},
        {"fd", hp.dec_ffn_dim},
        {"2fd", 2 * int64_t{hp.dec_ffn_dim}},
        {"vocab", hp.vocab_size},
        {"positions", hp.max_position_embeddings},
    };
    constexpr WeightKind M = WeightKind::matrix, C = WeightKind::conv, V = WeightKind::vector;
    const auto fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

    if (!bind_table(weight_ctx, dims,
                    {
                        {"enc.embedder.comp.log_k", V, {"1"}, &w.comp_log_k},
                        {"enc.embedder.linear.weight", M, {"fl", "de"}, &w.embed_linear},
                        {"enc.embedder.conv1.weight", C, {"5", "de", "2de"}, &w.conv1_w},
                        {"enc.embedder.conv1.bias", V, {"2de"}, &w.conv1_b},
                        {"enc.embedder.conv2.weight", C, {"5", "2de", "de"}, &w.conv2_w},
                        {"enc.embedder.conv2.bias", V, {"de"}, &w.conv2_b},
                        {"enc.final_norm.weight", V, {"de"}, &w.enc_final_norm},
                    },
                    family_name)) {
        return fail;
    }
    // Sized before the loop, so the references and member addresses taken in it stay valid.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        // The shapes list the input width first: q maps de to inner, and out maps inner back to
        // de. The %d in each name is filled with i.
        if (!bind_table(weight_ctx, dims,
                        {
                            {"enc.blocks.%d.norm_attn.weight", V, {"de"}, &l.norm_attn},
                            {"enc.blocks.%d.attn.q.weight", M, {"de", "inner"}, &l.q},
                            {"enc.blocks.%d.attn.k.weight", M, {"de", "inner"}, &l.k},
                            {"enc.blocks.%d.attn.v.weight", M, {"de", "inner"}, &l.v},
                            {"enc.blocks.%d.attn.out.weight", M, {"inner", "de"}, &l.out},
                            {"enc.blocks.%d.norm_ffn.weight", V, {"de"}, &l.norm_ffn},
                            {"enc.blocks.%d.ffn.fc1.weight", M, {"de", "fe"}, &l.fc1_w},
                            {"enc.blocks.%d.ffn.fc1.bias", V, {"fe"}, &l.fc1_b},
                            {"enc.blocks.%d.ffn.fc2.weight", M, {"fe", "de"}, &l.fc2_w},
                            {"enc.blocks.%d.ffn.fc2.bias", V, {"de"}, &l.fc2_b},
                        },
                        family_name, i)) {
            return fail;
        }
    }
    // One row of width de per position, so a frame index of positions or above has no row.
    if (!bind_table(weight_ctx, dims, {{"adapter.pos_emb.weight", M, {"de", "positions"}, &w.pos_emb}},
                    family_name)) {
        return fail;
    }
    // Without the projection its tensor is not asked for, and w.adapter_proj keeps the value it
    // came with.
    if (hp.adapter_has_proj &&
        !bind_table(weight_ctx, dims, {{"adapter.proj.weight", M, {"de", "d"}, &w.adapter_proj}},
                    family_name)) {
        return fail;
    }
    // The output head is a tensor of its own and is required, even though it has the same shape as
    // the token embedding.
    if (!bind_table(weight_ctx, dims,
                    {
                        {"dec.token_embd.weight", M, {"d", "vocab"}, &w.token_embd},
                        {"dec.final_norm.weight", V, {"d"}, &w.dec_final_norm},
                        {"dec.lm_head.weight", M, {"d", "vocab"}, &w.lm_head},
                    },
                    family_name)) {
        return fail;
    }
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        // fc1 gives 2fd values while fc2 takes fd, so the width must be halved between them. The
        // differing sizes are intended and have to be kept together.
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

} // namespace murmex::moonshine_streaming
