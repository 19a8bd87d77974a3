/*
 * Ties the named tensors of a ggml context to the fields of Weights, through tables that give each
 * tensor's name, kind, symbolic shape and destination. The build function works from the front end
 * through both layer stacks to the CTC head and returns at the first failure, so later fields are
 * then left unbound. The first layer and both stacks share one layer binder. The list of product
 * weights is read from the bound fields, so it is of use only after a successful build.
 */
#include "arch/sensevoice/sensevoice.h"

#include "core/bind_table.h"
#include "core/log.h"

#include <cstdio>
#include <string>

namespace murmex::sensevoice {
namespace {

// Short names for the table rows. Norms, biases and the CMVN tensors are bound as V, and so is the
// two-dimensional embedding table.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr murmex_status fail = MURMEX_STATUS_GGUF_LOAD_ERROR;

} // namespace

// The prefix comes without a trailing dot, because each suffix starts with one. width is the input
// size of the layer and reaches only the first norm and the input side of the qkv matrix;
// everything after that is d wide.
murmex_status bind_layer(ggml_context * weights, const char * prefix, int64_t width, int64_t d, int64_t ff,
                         int64_t kernel, sanm::LayerWeights & l) {
    // The qkv matrix holds three projections side by side, hence its own entry: d = 32 gives 96.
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
    // Rows pick their names by index, so a suffix inserted in the array above shifts every later
    // row and must be matched here.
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

murmex_status build_sensevoice_weights(ggml_context * weights, const HParams & hp, Weights & w) {
    if (weights == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The CTC head's shape depends on the vocabulary size, which has to be set before this call. A
    // zero or negative size is refused here, before any tensor is bound.
    if (hp.vocab_size <= 0) {
        log(MURMEX_LOG_ERROR,
            "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
            hp.vocab_size);
        return fail;
    }
    const int64_t d = hp.d_model;
    const Dims dims = {{"in", hp.d_input}, {"rows", prefix_rows}, {"d", d}, {"vocab", hp.vocab_size}};
    if (!bind_table(weights, dims,
                    {
                        {"frontend.cmvn.shift", V, {"in"}, &w.cmvn_shift},
                        {"frontend.cmvn.scale", V, {"in"}, &w.cmvn_scale},
                        {"enc.embed.weight", V, {"in", "rows"}, &w.embed},
                    },
                    family_name)) {
        return fail;
    }
    // Bound apart from the stack because its input is d_input wide, while every later layer takes
    // d.
    if (const murmex_status s =
            bind_layer(weights, "enc.encoders0.0", hp.d_input, d, hp.d_ff, hp.kernel_size, w.first);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The longer pattern has 16 characters before the number, so even a ten-digit index fits with
    // its terminator. The buffer can be reused on each turn because bind_layer copies the prefix
    // into a string.
    char prefix[64];
    const auto bind_stack = [&](const char * pattern, int count, std::vector<sanm::LayerWeights> & out) {
        // The vector gets its full size before the loop because bind_layer hands out addresses of
        // fields inside its elements, and growing it later would move them. A count of 0 leaves it
        // empty and succeeds; a negative count would turn into a huge size, so n_blocks must be at
        // least 1.
        out.assign(static_cast<size_t>(count), {});
        for (int i = 0; i < count; ++i) {
            std::snprintf(prefix, sizeof prefix, pattern, i);
            if (const murmex_status s = bind_layer(weights, prefix, d, d, hp.d_ff, hp.kernel_size, out[i]);
                s != MURMEX_STATUS_OK) {
                return s;
            }
        }
        return MURMEX_STATUS_OK;
    };
    // The first layer is already counted in n_blocks, so 3 blocks leave enc.encoders.0 and
    // enc.encoders.1 to bind.
    if (const murmex_status s = bind_stack("enc.encoders.%d", hp.n_blocks - 1, w.layers);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (!bind_table(weights, dims,
                    {
                        {"enc.after_norm.weight", V, {"d"}, &w.after_norm_w},
                        {"enc.after_norm.bias", V, {"d"}, &w.after_norm_b},
                    },
                    family_name)) {
        return fail;
    }
    if (const murmex_status s = bind_stack("enc.tp_encoders.%d", hp.tp_blocks, w.tp_layers);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The vocabulary size enters the shapes only here: the head is d by vocab and its bias vocab
    // long.
    const bool ok = bind_table(weights, dims,
                               {
                                   {"enc.tp_norm.weight", V, {"d"}, &w.tp_norm_w},
                                   {"enc.tp_norm.bias", V, {"d"}, &w.tp_norm_b},
                                   {"ctc.head.weight", M, {"d", "vocab"}, &w.ctc_w},
                                   {"ctc.head.bias", V, {"vocab"}, &w.ctc_b},
                               },
                               family_name);
    return ok ? MURMEX_STATUS_OK : fail;
}

// Gathers what the sanm helper appends for the first layer and both stacks, then adds the CTC
// matrix last. The result holds plain pointers to tensors that Weights also refers to, not copies.
std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out;
    sanm::append_product_weights(w.first, w.layers, w.tp_layers, out);
    out.push_back(w.ctc_w);
    return out;
}

} // namespace murmex::sensevoice
