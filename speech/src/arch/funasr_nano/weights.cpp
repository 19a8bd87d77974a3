/*
 * Connects the tensors of a loaded model file to the Weights structure and refuses a file whose
 * tensors do not fit its hyperparameters. bind_tensors goes through encoder, adaptor and decoder
 * in turn, mostly with tables that give a name, a kind, symbolic sizes and the field to set. The
 * symbols are looked up in a Dims list built from HParams. The first failure ends the binding and
 * leaves the structure partly filled. product_weights reads the bound pointers, so it must follow
 * a successful bind.
 */
#include "arch/funasr_nano/funasr_nano.h"

#include "core/bind_table.h"

#include <cstdio>
#include <string>

namespace murmex::funasr_nano {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Binds block i, whose number replaces the %d in each name. Sizes are in ggml's order, input
// first: with "l" = 16 and "b" = 4, fc1 is {16, 4} and fc2 is {4, 16}.
bool bind_adaptor_block(ggml_context * ctx, const Dims & dims, int i, AdaptorBlock & b) {
    return bind_table(ctx, dims,
                      {
                          {"adaptor.blocks.%d.norm_attn.weight", V, {"l"}, &b.norm_attn_w},
                          {"adaptor.blocks.%d.norm_attn.bias", V, {"l"}, &b.norm_attn_b},
                          {"adaptor.blocks.%d.attn.q.weight", M, {"l", "l"}, &b.q_w},
                          {"adaptor.blocks.%d.attn.q.bias", V, {"l"}, &b.q_b},
                          {"adaptor.blocks.%d.attn.k.weight", M, {"l", "l"}, &b.k_w},
                          {"adaptor.blocks.%d.attn.k.bias", V, {"l"}, &b.k_b},
                          {"adaptor.blocks.%d.attn.v.weight", M, {"l", "l"}, &b.v_w},
                          {"adaptor.blocks.%d.attn.v.bias", V, {"l"}, &b.v_b},
                          {"adaptor.blocks.%d.attn.out.weight", M, {"l", "l"}, &b.out_w},
                          {"adaptor.blocks.%d.attn.out.bias", V, {"l"}, &b.out_b},
                          {"adaptor.blocks.%d.norm_ffn.weight", V, {"l"}, &b.norm_ffn_w},
                          {"adaptor.blocks.%d.norm_ffn.bias", V, {"l"}, &b.norm_ffn_b},
                          {"adaptor.blocks.%d.ffn.fc1.weight", M, {"l", "b"}, &b.fc1_w},
                          {"adaptor.blocks.%d.ffn.fc1.bias", V, {"b"}, &b.fc1_b},
                          {"adaptor.blocks.%d.ffn.fc2.weight", M, {"b", "l"}, &b.fc2_w},
                          {"adaptor.blocks.%d.ffn.fc2.bias", V, {"l"}, &b.fc2_b},
                      },
                      family_name, i);
}

bool bind_decoder_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayer & l) {
    // The strings after the prefix are symbols that must exist in dims. bind_tensors defines them
    // there, so renaming one means changing both places.
    const causal_lm::LayerNames names{"dec.layers", "h", "q", "r", "hd", "n"};
    return causal_lm::bind_layer(ctx, dims, names, i, l, family_name);
}

// A file holding one more layer than its count says was converted with another geometry.
murmex_status refuse_extra_layer(ggml_context * ctx, const char * pattern, int count, const char * what) {
    // Layers are numbered from 0, so index count is the first one too many: a count of 1 turns
    // "dec.layers.%d.norm_attn.weight" into "dec.layers.1.norm_attn.weight". Only this one index
    // is looked up.
    char name[128];
    std::snprintf(name, sizeof name, pattern, count);
    if (ggml_get_tensor(ctx, name) != nullptr) {
        return log_fail(fail, "funasr_nano: tensor \"%s\" lies beyond the %d %s of the file's keys", name,
                        count, what);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Binds the 13 tensors of one encoder block under prefix. width is the size of the block's input
// and may differ from d; it sizes only the first norm and the input side of qkv, since the
// attention output already has size d. "3d" covers query, key and value held in one matrix, so d =
// 8 gives 24 outputs.
murmex_status bind_sanm_layer(ggml_context * weights, const char * prefix, int64_t width, int64_t d,
                              int64_t ff, int64_t kernel, sanm::LayerWeights & l) {
    const Dims dims = {{"w", width}, {"d", d}, {"3d", 3 * d}, {"ff", ff}, {"k", kernel}};
    const std::string p(prefix);
    const auto n = [&p](const char * suffix) { return p + suffix; };
    // Names are built first so the table's pointers stay valid while it binds.
    const std::string names[] = {
        n(".norm_attn.weight"), n(".norm_attn.bias"), n(".attn.qkv.weight"),  n(".attn.qkv.bias"),
        n(".attn.out.weight"),  n(".attn.out.bias"),  n(".attn.fsmn.weight"), n(".norm_ffn.weight"),
        n(".norm_ffn.bias"),    n(".ffn.fc1.weight"), n(".ffn.fc1.bias"),     n(".ffn.fc2.weight"),
        n(".ffn.fc2.bias"),
    };
    // Rows refer to the names by position, so a name inserted in the array shifts the index that
    // each later row must use.
    const bool ok = bind_table(weights, dims,
                               {
                                   {names[0].c_str(), V, {"w"}, &l.norm1_w},
                                   {names[1].c_str(), V, {"w"}, &l.norm1_b},
                                   {names[2].c_str(), M, {"w", "3d"}, &l.qkv_w},
                                   {names[3].c_str(), V, {"3d"}, &l.qkv_b},
                                   {names[4].c_str(), M, {"d", "d"}, &l.out_w},
                                   {names[5].c_str(), V, {"d"}, &l.out_b},
                                   {names[6].c_str(), C, {"k", "1", "d"}, &l.fsmn_kernel},
                                   {names[7].c_str(), V, {"d"}, &l.norm2_w},
                                   {names[8].c_str(), V, {"d"}, &l.norm2_b},
                                   {names[9].c_str(), M, {"d", "ff"}, &l.ff_w1},
                                   {names[10].c_str(), V, {"ff"}, &l.ff_b1},
                                   {names[11].c_str(), M, {"ff", "d"}, &l.ff_w2},
                                   {names[12].c_str(), V, {"d"}, &l.ff_b2},
                               },
                               family_name);
    return ok ? MURMEX_STATUS_OK : fail;
}

// Fills w from the file's tensors. A null context is an invalid argument; a tensor that does not
// bind gives the load error, and w is then incomplete and must not be used.
murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w) {
    if (weights == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t d = hp.enc_d_model;
    const int64_t ff = hp.enc_d_ff;
    const int64_t k = hp.enc_kernel_size;
    // The first block has its own name and is the one block whose input width is enc_d_input.
    if (const murmex_status s =
            bind_sanm_layer(weights, "enc.encoders0.0", hp.enc_d_input, d, ff, k, w.first);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const auto bind_stack = [&](const char * pattern, int count, std::vector<sanm::LayerWeights> & out) {
        // Sizes the stack and clears bindings left by an earlier call. count must not be negative,
        // because the cast would turn it into a huge size; for the encoder stack this means
        // enc_n_blocks is at least 1.
        out.assign(static_cast<size_t>(count), {});
        char prefix[64];
        for (int i = 0; i < count; ++i) {
            std::snprintf(prefix, sizeof prefix, pattern, i);
            if (const murmex_status s =
                    bind_sanm_layer(weights, prefix, d, d, ff, k, out[static_cast<size_t>(i)]);
                s != MURMEX_STATUS_OK) {
                return s;
            }
        }
        return MURMEX_STATUS_OK;
    };
    // "d" and "e", like "l" and "h", have the same value in the small test models but come from
    // separate keys, so each tensor is held to the keys of its own part. Head products are
    // computed in 64 bits: 2 heads of 8 give "q" = 16, and 1 key/value head of 8 gives "r" = 8.
    const Dims dims{
        {"d", d},
        {"e", hp.ad_encoder_dim},
        {"p", hp.ad_pre_ffn_dim},
        {"l", hp.ad_llm_dim},
        {"b", hp.ad_block_ffn_dim},
        {"h", hp.dec_hidden},
        {"q", int64_t{hp.dec_n_heads} * hp.dec_head_dim},
        {"r", int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim},
        {"hd", hp.dec_head_dim},
        {"n", hp.dec_intermediate},
    };
    // The first block is already bound, so an enc_n_blocks of 2 leaves only enc.encoders.0 for
    // this stack.
    if (const murmex_status s = bind_stack("enc.encoders.%d", hp.enc_n_blocks - 1, w.layers);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (!bind_table(weights, dims,
                    {{"enc.after_norm.weight", V, {"d"}, &w.after_norm_w},
                     {"enc.after_norm.bias", V, {"d"}, &w.after_norm_b}},
                    family_name)) {
        return fail;
    }
    if (const murmex_status s = bind_stack("enc.tp_encoders.%d", hp.enc_tp_blocks, w.tp_layers);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (!bind_table(weights, dims,
                    {
                        {"enc.tp_norm.weight", V, {"d"}, &w.tp_norm_w},
                        {"enc.tp_norm.bias", V, {"d"}, &w.tp_norm_b},
                        {"adaptor.linear1.weight", M, {"e", "p"}, &w.linear1_w},
                        {"adaptor.linear1.bias", V, {"p"}, &w.linear1_b},
                        {"adaptor.linear2.weight", M, {"p", "l"}, &w.linear2_w},
                        {"adaptor.linear2.bias", V, {"l"}, &w.linear2_b},
                    },
                    family_name)) {
        return fail;
    }
    w.adaptor.assign(static_cast<size_t>(hp.ad_n_blocks), {});
    for (int i = 0; i < hp.ad_n_blocks; ++i) {
        if (!bind_adaptor_block(weights, dims, i, w.adaptor[static_cast<size_t>(i)])) {
            return fail;
        }
    }
    // Looked up by hand and not through a table. The null check has to come before the size
    // checks, which read through the pointer.
    w.token_embd = ggml_get_tensor(weights, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        return log_fail(fail, "funasr_nano: missing tensor \"dec.token_embd.weight\"");
    }
    if (w.token_embd->ne[0] != hp.dec_hidden) {
        return log_fail(fail, "funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                        static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(hp.dec_hidden));
    }
    // Each token id needs its own row: a vocabulary of 262 with 261 rows is refused here.
    if (w.token_embd->ne[1] != hp.vocab_size) {
        return log_fail(fail, "funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                        static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
    }
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        if (!bind_decoder_layer(weights, dims, i, l)) {
            return fail;
        }
        // Both pointers are set by bind_decoder_layer, so they can be read only after it succeeds.
        // The types may differ between layers, but not between gate and up of one layer.
        if (l.gate->type != l.up->type) {
            return log_fail(fail, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
        }
    }
    if (!bind_table(weights, dims, {{"dec.output_norm.weight", V, {"h"}, &w.output_norm}}, family_name)) {
        return fail;
    }
    // The norm_attn weight stands for a whole layer, as each stack here has one per layer. The
    // encoder count is again one less, because enc.encoders0.0 does not match the pattern.
    const struct {
        const char * pattern;
        int count;
        const char * what;
    } stacks[] = {
        {"enc.encoders.%d.norm_attn.weight", hp.enc_n_blocks - 1, "encoder layers"},
        {"enc.tp_encoders.%d.norm_attn.weight", hp.enc_tp_blocks, "tp layers"},
        {"adaptor.blocks.%d.norm_attn.weight", hp.ad_n_blocks, "adaptor blocks"},
        {"dec.layers.%d.norm_attn.weight", hp.dec_n_layers, "decoder layers"},
    };
    // Comes last, so a missing tensor is reported before a surplus layer.
    for (const auto & s : stacks) {
        if (const murmex_status st = refuse_extra_layer(weights, s.pattern, s.count, s.what);
            st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    return MURMEX_STATUS_OK;
}

// Collects weight matrices in the order encoder, adaptor, decoder. The pointers are borrowed: the
// tensors belong to their ggml context, which must outlive the list. The token embedding and the
// decoder's gate and up matrices are not added here.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out;
    sanm::append_product_weights(w.first, w.layers, w.tp_layers, out);
    out.insert(out.end(), {w.linear1_w, w.linear2_w});
    for (const AdaptorBlock & b : w.adaptor) {
        out.insert(out.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
    }
    // F16 ones too: the prompt pass multiplies every audio token, where the panels save more than the
    // one-row token steps of a dictation lose.
    for (const DecoderLayer & l : w.dec_layers) {
        out.insert(out.end(), {l.q, l.k, l.v, l.o, l.down});
    }
    return out;
}

} // namespace murmex::funasr_nano
