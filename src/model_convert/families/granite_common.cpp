/*
 * Takes settings out of a parsed JSON config and writes them as metadata into a GgufBuilder, with
 * each key behind a prefix the caller passes in. The functions keep no state: the section to read
 * is an argument, and the builder is the one thing they change. Required keys and optional ones
 * with a default are read through different helpers, and the first failure ends a function with
 * its text. Nothing is rolled back, so entries written before a failure stay in the builder.
 */
#include "model_convert/families/granite_common.h"

#include "model_convert/families/sources.h"
#include "model_convert/try_assign.h"

#include <fmt/format.h>

namespace sonvera::model_convert {

// A missing key and a value that is not an object give the same message. The pointer refers into
// file, which has to outlive it.
std::expected<const json::Value *, std::string> config_section(const JsonFile & file, std::string_view key) {
    const json::Value * v = member(file.root, key);
    if (v == nullptr || !v->is_object()) {
        return std::unexpected(fmt::format("{} does not set {} as an object", file.name, key));
    }
    return v;
}

// Each pair is the name to write, then the config key to read. Pairs are handled one by one, so a
// failure on the third leaves the first two written.
std::expected<void, std::string>
copy_sizes(GgufBuilder & w, const JsonFile & file, const json::Value & section, std::string_view prefix,
           std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
    for (const auto & [ours, theirs] : keys) {
        std::int64_t value = 0;
        MODEL_CONVERT_TRY_ASSIGN(value, int_member(file, section, theirs));
        if (auto ok = set_sizes(w, {{fmt::format("{}{}", prefix, ours), value}}); !ok) {
            return ok;
        }
    }
    return {};
}

// The nested value wins over the top-level one, which wins over 10000. With 10000 on top and
// 1000000 in rope_parameters the result is 1000000. A rope_parameters that is not an object, such
// as null, is ignored.
std::expected<double, std::string> granite_rope_theta(const JsonFile & file, const json::Value & text) {
    double top = 0;
    MODEL_CONVERT_TRY_ASSIGN(top, number_member_or(file, text, "rope_theta", 10000.0));
    const json::Value * rope = member(text, "rope_parameters");
    if (rope != nullptr && rope->is_object()) {
        return number_member_or(file, *rope, "rope_theta", top);
    }
    return top;
}

std::expected<void, std::string> granite_encoder_heads(GgufBuilder & w, const JsonFile & file,
                                                       const json::Value & encoder, std::string_view prefix) {
    std::int64_t layers = 0, heads = 0, hidden = 0, dim_head = 0;
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(file, encoder, "num_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, encoder, "hidden_dim"));
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(file, encoder, "num_heads"));
    MODEL_CONVERT_TRY_ASSIGN(dim_head, int_member_or(file, encoder, "dim_head", 0));
    // Has to precede the division below, which would otherwise divide by zero.
    if (heads < 1) {
        return std::unexpected(fmt::format("{} sets {} encoder heads", file.name, heads));
    }
    const std::string p(prefix);
    // A dim_head of 0 counts as not set, and the size is then derived: hidden 1024 with 8 heads
    // gives 128. The division drops any remainder.
    return set_sizes(w, {{p + "n_layers", layers},
                         {p + "hidden", hidden},
                         {p + "n_heads", heads},
                         {p + "head_dim", dim_head != 0 ? dim_head : hidden / heads}});
}

std::expected<void, std::string> granite_conformer_sizes(GgufBuilder & w, const JsonFile & file,
                                                         const json::Value & encoder,
                                                         std::string_view prefix) {
    return copy_sizes(w, file, encoder, prefix,
                      {{"feedforward_mult", "feedforward_mult"},
                       {"conv_kernel_size", "conv_kernel_size"},
                       {"conv_expansion", "conv_expansion_factor"},
                       {"max_pos_emb", "max_pos_emb"},
                       {"context_size", "context_size"}});
}

// Zero again means not set. Without num_key_value_heads, each attention head gets its own key and
// value head. 32 heads with hidden size 4096 and no head_dim give 128.
std::expected<void, std::string> granite_text_heads(GgufBuilder & w, const JsonFile & file,
                                                    const json::Value & text, std::string_view prefix) {
    std::int64_t heads = 0, kv_heads = 0, head_dim = 0, hidden = 0;
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(file, text, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(kv_heads, int_member_or(file, text, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(head_dim, int_member_or(file, text, "head_dim", 0));
    if (heads < 1) {
        return std::unexpected(fmt::format("{} sets {} decoder heads", file.name, heads));
    }
    const std::string p(prefix);
    return set_sizes(w, {{p + "n_heads", heads},
                         {p + "n_kv_heads", kv_heads != 0 ? kv_heads : heads},
                         {p + "head_dim", head_dim != 0 ? head_dim : hidden / heads}});
}

// Reads and writes alternate, so a bad rms_norm_eps is reported after hidden_act has been written.
// Numbers are read as double and narrowed to float only on writing.
std::expected<void, std::string> granite_text_norms(GgufBuilder & w, const JsonFile & file,
                                                    const json::Value & text, std::string_view prefix) {
    const std::string p(prefix);
    std::string act;
    double eps = 0, theta = 0;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, text, "hidden_act", "silu"));
    w.string(p + "hidden_act", act);
    MODEL_CONVERT_TRY_ASSIGN(eps, number_member_or(file, text, "rms_norm_eps", 1e-6));
    w.f32(p + "rms_norm_eps", static_cast<float>(eps));
    MODEL_CONVERT_TRY_ASSIGN(theta, granite_rope_theta(file, text));
    w.f32(p + "rope_theta", static_cast<float>(theta));
    return {};
}

// The config key doubles as the name written. An absent key becomes 1.0, which is neutral for a
// factor and a divisor alike.
std::expected<void, std::string> granite_multipliers(GgufBuilder & w, const JsonFile & file,
                                                     const json::Value & text, std::string_view prefix) {
    for (std::string_view key :
         {"embedding_multiplier", "logits_scaling", "attention_multiplier", "residual_multiplier"}) {
        double v = 0;
        MODEL_CONVERT_TRY_ASSIGN(v, number_member_or(file, text, key, 1.0));
        w.f32(fmt::format("{}{}", prefix, key), static_cast<float>(v));
    }
    return {};
}

} // namespace sonvera::model_convert
