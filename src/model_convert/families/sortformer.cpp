// Sortformer: NeMo SortformerEncLabelModel archives (.nemo) to our file: the FastConformer encoder with 8x
// dw_striding subsampling and batch-norm convolution modules (the norms stored raw; the loader folds
// them), the encoder projection, the post-LN transformer and the speaker heads.

#include "model_convert/families/sortformer.h"

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/nemo_source.h"
#include "model_convert/families/sources.h"
#include "model_convert/gguf_copy.h"
#include "model_convert/name_map.h"

#include <cmath>
#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// The rules as text the name map can point into.
const NameMap & sortformer_names() {
    // A flat list of pairs: each even index holds a source pattern and the odd index after it our
    // name for it. It is built once, on the first call, and must not change afterwards, because
    // the rules in the map refer to these strings without owning them.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        // The FastConformer rules go in first and have to come as whole pairs. An odd count here
        // would shift each pair pushed below, so that targets would be read as sources.
        add_fastconformer_rules(t);
        const std::pair<const char *, const char *> transformer[] = {
            {"layer_norm_1", "norm_1"},
            {"first_sub_layer.query_net", "attn.q"},
            {"first_sub_layer.key_net", "attn.k"},
            {"first_sub_layer.value_net", "attn.v"},
            {"first_sub_layer.out_projection", "attn.out"},
            {"layer_norm_2", "norm_2"},
            {"second_sub_layer.dense_in", "ff.in"},
            {"second_sub_layer.dense_out", "ff.out"},
        };
        // Eight modules with two leaves each give sixteen rules. The doubled braces leave a
        // literal {i} after formatting: query_net with "weight" maps
        // "transformer_encoder.layers.{i}.first_sub_layer.query_net.weight" to
        // "tf.blocks.{i}.attn.q.weight".
        for (auto [src, dst] : transformer)
            for (auto leaf : {"weight", "bias"}) {
                t.push_back(fmt::format("transformer_encoder.layers.{{i}}.{}.{}", src, leaf));
                t.push_back(fmt::format("tf.blocks.{{i}}.{}.{}", dst, leaf));
            }
        const std::pair<const char *, const char *> heads[] = {{"encoder_proj", "encoder_proj"},
                                                               {"first_hidden_to_hidden", "fc1"},
                                                               {"single_hidden_to_spks", "single_spk_head"},
                                                               {"hidden_to_spks", "spk_head"}};
        // These modules occur once, not per layer, so their rules carry no {i}: "hidden_to_spks"
        // with "bias" gives "diar.spk_head.bias".
        for (auto [src, dst] : heads)
            for (auto leaf : {"weight", "bias"}) {
                t.push_back(fmt::format("sortformer_modules.{}.{}", src, leaf));
                t.push_back(fmt::format("diar.{}.{}", dst, leaf));
            }
        return t;
    }();
    // Declared after the texts, so they are complete when the rules are built and are destroyed
    // only after the map.
    static const NameMap map = [] {
        std::vector<NameRule> rules;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rules.push_back({texts[i], texts[i + 1]});
        return NameMap(std::move(rules), {fastconformer_ignored});
    }();
    return map;
}

// Decides how the builder stores a tensor, from our name without any embedding prefix and from the
// checkpoint shape. The order of the tests matters: a one-dimensional bias under
// "enc.pre_encode.conv." is a vector, since the rank is tested before the name.
TensorKind sortformer_kind_of(std::string_view name, const std::vector<int64_t> & shape) {
    // The positional biases stay vectors whatever their rank. A scalar, with an empty shape, also
    // ends here.
    if (shape.size() < 2 || name.ends_with("pos_bias_u") || name.ends_with("pos_bias_v"))
        return TensorKind::vector;
    if (name.starts_with("enc.pre_encode.conv.") || name.find(".conv.point") != std::string_view::npos ||
        name.find(".conv.depthwise") != std::string_view::npos)
        return TensorKind::conv;
    return TensorKind::matrix;
}

// NeMo's "NA" means no feature normalisation.
std::string normalize_name(const json::Value * value) {
    if (!value || value->is_null())
        return "none";
    // A value that is not a string becomes empty here and so ends as "none" below. Other names,
    // such as "per_feature", pass through unchanged.
    std::string s = value->is_string() ? value->as_string() : "";
    return s == "NA" || s == "None" || s == "none" || s.empty() ? "none" : s;
}

const json::Value & sortformer_section(const json::Value & config, std::string_view key) {
    // Static, so the returned reference stays valid when the section is missing. Otherwise it
    // refers into the configuration, which has to outlive it.
    static const json::Value empty = json::Value::object();
    const json::Value * v = member(config, key);
    return v && v->is_object() ? *v : empty;
}

} // namespace

// Works in two stages: settings the model file cannot express are refused before anything is
// written, then the keys are written in one straight run that remembers the first failure and
// reports it at the end. On a late error the builder already holds some keys, so callers have to
// discard it, as both builders below do.
std::expected<void, std::string> write_sortformer_keys(GgufBuilder & w, const JsonFile & file,
                                                       bool frontend) {
    const json::Value & cfg = file.root;
    const json::Value & enc = sortformer_section(cfg, "encoder");
    const json::Value & tf = sortformer_section(cfg, "transformer_encoder");
    const json::Value & mods = sortformer_section(cfg, "sortformer_modules");
    const json::Value & pre = sortformer_section(cfg, "preprocessor");
    // This tests presence alone. A section that is found but is not an object passes and is read
    // as an empty one.
    for (auto key : {"encoder", "transformer_encoder", "sortformer_modules", "preprocessor"})
        if (!member(cfg, key))
            return std::unexpected(fmt::format("{}: no {} section", file.name, key));

    auto subsampling = string_member_or(file, enc, "subsampling", "dw_striding");
    auto factor = int_member_or(file, enc, "subsampling_factor", 8);
    // Both values are read before either is tested, and an error in the subsampling name is
    // reported ahead of one in the factor.
    if (!subsampling || !factor)
        return std::unexpected(subsampling ? factor.error() : subsampling.error());
    // A configuration that leaves both keys out passes, because the fallbacks are the supported
    // values.
    if (*subsampling != "dw_striding" || *factor != 8)
        return std::unexpected("only 8x dw_striding subsampling is supported");
    auto conv_norm = string_member_or(file, enc, "conv_norm_type", "batch_norm");
    if (!conv_norm)
        return std::unexpected(conv_norm.error());
    if (*conv_norm != "batch_norm")
        return std::unexpected("only batch-norm convolution modules are supported");
    auto pre_ln = bool_member_or(file, tf, "pre_ln", false);
    if (!pre_ln)
        return std::unexpected(pre_ln.error());
    if (*pre_ln)
        return std::unexpected("only post-LayerNorm transformers are supported");

    // Holds the first failure of the three lambdas below. They return or write 0 after a failure
    // so that the key writing needs no check at each step; the value is only tested at the end of
    // the function.
    std::string error;
    // A fallback of nullopt makes the key mandatory; with a number, a missing key takes that
    // number.
    auto integer = [&](const json::Value & object, std::string_view key, std::optional<int64_t> fallback) {
        auto v = fallback ? int_member_or(file, object, key, *fallback) : int_member(file, object, key);
        if (!v && error.empty())
            error = v.error();
        return v.value_or(0);
    };
    auto number = [&](const json::Value & object, std::string_view key, double fallback) {
        auto v = number_member_or(file, object, key, fallback);
        if (!v && error.empty())
            error = v.error();
        return v.value_or(0.0);
    };
    // Narrows to uint32. The 0 left by a failed read fits, so the error kept is still the one from
    // the read and not a second one about the range.
    auto u32 = [&](std::string_view key, int64_t value) {
        auto v = to_u32(value, key);
        if (!v && error.empty())
            error = v.error();
        w.u32(key, v.value_or(0));
    };

    const int64_t sr = integer(pre, "sample_rate", 16000);
    // Python's round(): halves to even, as nearbyint does in the default rounding mode.
    const auto hop = static_cast<int64_t>(std::nearbyint(number(pre, "window_stride", 0.01) * double(sr)));
    const std::string p = "stt.sortformer.";
    // The speaker count comes from num_spks, then from max_num_of_spks at the top level, then is
    // 4.
    u32(p + "max_speakers", integer(mods, "num_spks", integer(cfg, "max_num_of_spks", 4)));
    // Samples per encoder frame: a stride of 0.01 s at 16000 Hz is a hop of 160, and times the
    // factor 8 that gives 1280 samples, or 80 ms.
    u32(p + "frame_hop", hop * *factor);
    const int64_t d = integer(enc, "d_model", std::nullopt);
    u32(p + "encoder.n_layers", integer(enc, "n_layers", std::nullopt));
    u32(p + "encoder.d_model", d);
    u32(p + "encoder.n_heads", integer(enc, "n_heads", std::nullopt));
    // The configuration gives a ratio, the file the width: d_model 512 with the factor 4 is stored
    // as 2048.
    u32(p + "encoder.d_ff", d * integer(enc, "ff_expansion_factor", 4));
    u32(p + "encoder.conv_kernel", integer(enc, "conv_kernel_size", 9));
    u32(p + "encoder.subsampling_factor", *factor);
    u32(p + "encoder.subsampling_channels", integer(enc, "subsampling_conv_channels", 256));
    // Kept in a variable because it is also the fallback for the number of mel bands in the front
    // end below.
    const int64_t feat_in = integer(enc, "feat_in", std::nullopt);
    u32(p + "encoder.feat_in", feat_in);
    u32(p + "encoder.pos_emb_max_len", integer(enc, "pos_emb_max_len", 5000));
    w.string(p + "encoder.conv_norm_type", *conv_norm);
    u32(p + "transformer.n_layers", integer(tf, "num_layers", std::nullopt));
    u32(p + "transformer.d_model", integer(tf, "hidden_size", std::nullopt));
    u32(p + "transformer.n_heads", integer(tf, "num_attention_heads", std::nullopt));
    u32(p + "transformer.d_ff", integer(tf, "inner_size", std::nullopt));
    // A failed read writes an empty string for now; the error is returned further down, before the
    // function can succeed.
    auto activation = string_member_or(file, tf, "hidden_act", "relu");
    w.string(p + "transformer.activation", activation.value_or(""));
    // A constant, since pre-LN configurations were refused above.
    w.boolean(p + "transformer.pre_ln", false);
    u32(p + "stream.chunk_len", integer(mods, "chunk_len", 188));
    u32(p + "stream.spkcache_len", integer(mods, "spkcache_len", 188));
    u32(p + "stream.fifo_len", integer(mods, "fifo_len", 0));
    u32(p + "stream.spkcache_update_period", integer(mods, "spkcache_update_period", 188));
    if (frontend) {
        w.string("stt.frontend.type", "mel");
        u32("stt.frontend.num_mels", integer(pre, "features", feat_in));
        u32("stt.frontend.sample_rate", sr);
        u32("stt.frontend.n_fft", integer(pre, "n_fft", 512));
        // Seconds to samples, rounded like the hop: 0.025 s at 16000 Hz gives 400.
        u32("stt.frontend.win_length",
            static_cast<int64_t>(std::nearbyint(number(pre, "window_size", 0.025) * double(sr))));
        u32("stt.frontend.hop_length", hop);
        auto window = string_member_or(file, pre, "window", "hann");
        w.string("stt.frontend.window", window.value_or(""));
        w.string("stt.frontend.normalize", normalize_name(member(pre, "normalize")));
        w.f32("stt.frontend.dither", static_cast<float>(number(pre, "dither", 0.0)));
        // A null pre-emphasis means none.
        const json::Value * preemph = pre.is_object() ? pre.as_object().find("preemph") : nullptr;
        // Three cases: a missing key takes 0.97, an explicit null gives 0, and anything else has
        // to read as a number. The direct lookup above is what tells a missing key from a null
        // one.
        double emphasis = !preemph ? 0.97 : preemph->is_null() ? 0.0 : number(pre, "preemph", 0.97);
        w.f32("stt.frontend.pre_emphasis", static_cast<float>(emphasis));
        if (!activation || !window)
            return std::unexpected(!activation ? activation.error() : window.error());
    }
    if (!activation)
        return std::unexpected(activation.error());
    // The integer, number and range errors collected by the lambdas surface here, after the string
    // errors.
    if (!error.empty())
        return std::unexpected(error);
    return {};
}

// Filters the checkpoint's names, renames them all in one go, then declares each tensor in the
// builder. Values are not loaded here: read_tensor gives the builder a function that reads them
// when called. A renaming error returns before any tensor is declared.
std::expected<void, std::string> add_sortformer_tensors(GgufBuilder & w, const SharedCheckpoint & weights,
                                                        std::string_view prefix) {
    std::vector<std::string> sources;
    std::vector<size_t> indices;
    for (size_t i = 0; i < weights->tensors().size(); ++i) {
        const std::string & name = weights->tensors()[i].name;
        // Dropped before the renaming, so these names need no rule and no tensor is declared for
        // them.
        if (name.starts_with("preprocessor.") || name == "encoder.pos_enc.pe")
            continue;
        sources.push_back(name);
        indices.push_back(i);
    }
    auto renamed = rename_all(sortformer_names(), sources);
    if (!renamed)
        return std::unexpected(renamed.error());
    for (const Renamed & r : *renamed) {
        // The lookup is dereferenced directly because each source name was taken from this same
        // checkpoint.
        size_t index = *weights->find(r.source);
        const auto & shape = weights->tensors()[index].shape;
        // A scalar is stored with the shape {1}, while its kind is still judged by the original
        // empty shape.
        std::vector<int64_t> stored_shape = shape.empty() ? std::vector<int64_t>{1} : shape;
        // The kind is judged by the name without the prefix. With "sortformer." in front, the test
        // for names starting with "enc.pre_encode.conv." would no longer match.
        if (auto ok = w.tensor(std::string(prefix) + r.target, stored_shape, sortformer_kind_of(r.target, shape),
                               read_tensor(weights, index));
            !ok)
            return ok;
    }
    return {};
}

// Makes a stand-alone diarizer file: its own architecture, the keys with those of the front end,
// and the tensors without a prefix.
std::expected<GgufBuilder, std::string> build_sortformer(const std::filesystem::path & source_dir,
                                                         FileType file_type) {
    auto nemo = open_nemo_source(source_dir);
    if (!nemo)
        return std::unexpected(nemo.error());
    GgufBuilder w(file_type);
    w.string("general.architecture", "sortformer");
    w.string("stt.variant", "diar_streaming_sortformer_4spk-v2.1");
    if (auto ok = write_sortformer_keys(w, nemo->config, true); !ok)
        return std::unexpected(ok.error());
    // Each tensor source shares ownership of the checkpoint reader, so the builder can be returned
    // after the opened archive goes out of scope.
    if (auto ok = add_sortformer_tensors(w, nemo->weights, ""); !ok)
        return std::unexpected(ok.error());
    return w;
}

// Copies the host's content into a new builder and then adds the diarizer beside it, keeping the
// host's architecture name. An error at any step returns no builder.
std::expected<GgufBuilder, std::string> build_sortformer_into(const std::filesystem::path & source_dir,
                                                              const std::filesystem::path & host,
                                                              FileType file_type, std::string_view prefix) {
    auto nemo = open_nemo_source(source_dir);
    if (!nemo)
        return std::unexpected(nemo.error());
    auto architecture = gguf_architecture(host);
    if (!architecture)
        return std::unexpected(architecture.error());
    GgufBuilder w(file_type);
    w.string("general.architecture", *architecture);
    if (auto ok = copy_gguf_into(host, w); !ok)
        return std::unexpected(ok.error());
    // Has to stand between the copy and the key writing: before the copy there is nothing to find,
    // and afterwards write_sortformer_keys has set max_speakers itself.
    if (w.has_key("stt.sortformer.max_speakers") || w.has_key("stt.parakeet.diarizer.embedded"))
        return std::unexpected(fmt::format("{} already holds a diarizer", host.string()));
    if (auto ok = write_sortformer_keys(w, nemo->config, false); !ok)
        return std::unexpected(ok.error());
    w.boolean("stt.parakeet.diarizer.embedded", true);
    // Records the prefix that the tensors get just below, so the two must stay the same. With the
    // default, "tf.blocks.0.attn.q.weight" is stored as "sortformer.tf.blocks.0.attn.q.weight".
    w.string("stt.parakeet.diarizer.tensor_prefix", prefix);
    if (auto ok = add_sortformer_tensors(w, nemo->weights, prefix); !ok)
        return std::unexpected(ok.error());
    return w;
}

} // namespace sonvera::model_convert
