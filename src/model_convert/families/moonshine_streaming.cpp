// Streaming Moonshine: transformers MoonshineStreamingForConditionalGeneration checkpoints to our file.
// GELU encoder with sliding windows, SiLU gated decoder, a separate output head, the adapter projection
// exactly when the widths differ. The encoder's norms scale by gamma + 1; the file stores gamma + 1.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/moonshine_common.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// The gamma rules change names, not values: the +1 is applied when build_moonshine_streaming
// writes the tensors, for the names has_unit_offset accepts. A new gamma rule needs an entry there
// too. The decoder's position embedding and projection are filed under "adapter.", and
// proj_out.weight is an ordinary tensor here. Names the build needs beyond these come from the
// shared rules.
std::vector<NameRule> streaming_rules() {
    std::vector<NameRule> rules{
        {"model.encoder.embedder.comp.log_k", "enc.embedder.comp.log_k"},
        {"model.encoder.embedder.linear.weight", "enc.embedder.linear.weight"},
        {"model.encoder.embedder.conv1.weight", "enc.embedder.conv1.weight"},
        {"model.encoder.embedder.conv1.bias", "enc.embedder.conv1.bias"},
        {"model.encoder.embedder.conv2.weight", "enc.embedder.conv2.weight"},
        {"model.encoder.embedder.conv2.bias", "enc.embedder.conv2.bias"},
        {"model.encoder.final_norm.gamma", "enc.final_norm.weight"},
        {"model.encoder.layers.{i}.input_layernorm.gamma", "enc.blocks.{i}.norm_attn.weight"},
        {"model.encoder.layers.{i}.post_attention_layernorm.gamma", "enc.blocks.{i}.norm_ffn.weight"},
        {"model.decoder.pos_emb.weight", "adapter.pos_emb.weight"},
        {"model.decoder.proj.weight", "adapter.proj.weight"},
        {"proj_out.weight", "dec.lm_head.weight"},
    };
    return with_moonshine_shared_rules(std::move(rules));
}

const NameMap & streaming_names() {
    // Built once, on first use. No list of names to leave out is passed, since the output head is
    // separate and has to be written.
    static const NameMap map(streaming_rules());
    return map;
}

// Norms stored as gamma with the layer adding 1.
bool has_unit_offset(std::string_view name) {
    // Expects our names, after renaming. The "enc." test matters because the decoder's blocks also
    // have a tensor ending in ".norm_ffn.weight", whose values must stay as they are.
    // "enc.blocks.0.norm_ffn.weight" gives true, "dec.blocks.0.norm_ffn.weight" gives false.
    return name.starts_with("enc.") &&
           (name.ends_with("enc.final_norm.weight") || name.ends_with(".norm_attn.weight") ||
            name.ends_with(".norm_ffn.weight"));
}

// Reads the integers and texts of the config that the checks and keys need, with their defaults.
struct StreamingSettings {
    // The widths and layer counts here come from config.json, not from tensor shapes. The head
    // size is computed when the config gives none, and frame_len is the frame's length in samples,
    // derived from frame_ms.
    std::int64_t enc_d, enc_layers, enc_heads, enc_kv_heads, enc_head_dim, enc_ffn, frame_len;
    std::string enc_activation;
    double frame_ms;
    // The config's list of lists, flattened in order: [[16, 4], [8, 2]] is held as 16, 4, 8, 2.
    // Empty when the config's list is empty.
    std::vector<std::int64_t> windows;
    std::int64_t dec_d, dec_layers, dec_heads, dec_kv_heads, dec_head_dim, dec_ffn, vocab, max_positions;
    std::string dec_activation;
    std::int64_t bos, eos, pad, start;
    double partial_rotary_factor, rope_theta;
    // Zero when the config has no such setting; unlike the non-streaming builder, this one writes
    // the zero to the file.
    std::int64_t pad_head_dim;
    std::string variant;
};

// Encoder values come from the nested encoder_config object and decoder values from the root,
// where the same key names occur: "hidden_size" at the root is the decoder's width. Unsupported
// variants are refused first, and the first problem found ends the read with its message.
std::expected<StreamingSettings, std::string> streaming_read_settings(const JsonFile & config) {
    const json::Value & root = config.root;
    const json::Value * enc = member(root, "encoder_config");
    if (enc == nullptr || !enc->is_object()) {
        return std::unexpected("config.json has no encoder_config");
    }
    StreamingSettings s{};
    // A config without the key counts as gelu, and likewise as silu for the decoder below, so just
    // an explicit other activation is refused.
    MODEL_CONVERT_TRY_ASSIGN(s.enc_activation, string_member_or(config, *enc, "hidden_act", "gelu"));
    if (s.enc_activation != "gelu") {
        return std::unexpected(
            fmt::format("encoder activation '{}': only gelu is supported", s.enc_activation));
    }
    MODEL_CONVERT_TRY_ASSIGN(s.dec_activation, string_member_or(config, root, "hidden_act", "silu"));
    if (s.dec_activation != "silu") {
        return std::unexpected(
            fmt::format("decoder activation '{}': only silu is supported", s.dec_activation));
    }
    bool flag = false;
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(config, root, "tie_word_embeddings", false));
    if (flag) {
        return std::unexpected("tied output head: the model file carries a separate head");
    }
    // The bias setting exists at both levels and either one is enough to refuse the model. The
    // flag is reused from the tied-head check, which has already returned if it was true.
    bool enc_bias = false;
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(config, root, "attention_bias", false));
    MODEL_CONVERT_TRY_ASSIGN(enc_bias, bool_member_or(config, *enc, "attention_bias", false));
    if (flag || enc_bias) {
        return std::unexpected("attention biases are not supported");
    }
    MODEL_CONVERT_TRY_ASSIGN(s.enc_heads, int_member(config, *enc, "num_attention_heads"));
    // The query heads are read first because they are the default, so a config without key/value
    // counts passes the equality test below. A count of 4 against 8 heads is refused, and so is an
    // explicit 0 against 8: zero does not mean "same as the query heads" here.
    MODEL_CONVERT_TRY_ASSIGN(s.enc_kv_heads, int_member_or(config, *enc, "num_key_value_heads", s.enc_heads));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_heads, int_member(config, root, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_kv_heads, int_member_or(config, root, "num_key_value_heads", s.dec_heads));
    if (s.enc_kv_heads != s.enc_heads || s.dec_kv_heads != s.dec_heads) {
        return std::unexpected(fmt::format("{}: grouped key/value heads are not supported",
                                           s.enc_kv_heads != s.enc_heads ? "encoder" : "decoder"));
    }
    // Has to stay ahead of the head sizes below, which divide by these counts.
    if (s.enc_heads < 1 || s.dec_heads < 1) {
        return std::unexpected("config.json: attention heads must be at least one");
    }
    // An absent rate counts as 16000, and any other rate returns here, so the frame length below
    // is always computed at 16 kHz.
    std::int64_t rate = 0;
    MODEL_CONVERT_TRY_ASSIGN(rate, int_member_or(config, *enc, "sample_rate", 16000));
    if (rate != 16000) {
        return std::unexpected("only 16 kHz input is supported");
    }
    if (member(root, "decoder_start_token_id") == nullptr) {
        return std::unexpected("decoder_start_token_id is not set");
    }
    MODEL_CONVERT_TRY_ASSIGN(s.enc_d, int_member(config, *enc, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_d, int_member(config, root, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(s.enc_layers, int_member(config, *enc, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(s.enc_head_dim, int_member_or(config, *enc, "head_dim", 0));
    // A missing or zero head size is the width divided by the heads: 320 / 8 = 40. This is integer
    // division, so a remainder would be dropped.
    if (s.enc_head_dim == 0) {
        s.enc_head_dim = s.enc_d / s.enc_heads;
    }
    MODEL_CONVERT_TRY_ASSIGN(s.enc_ffn, int_member(config, *enc, "intermediate_size"));
    // The default of 5 ms gives 16000 * 5 / 1000 = 80 samples. A product that falls on a half goes
    // to the even neighbour: 5.03125 ms is 80.5 samples and becomes 80, while 5.09375 ms is 81.5
    // and becomes 82.
    MODEL_CONVERT_TRY_ASSIGN(s.frame_ms, number_member_or(config, *enc, "frame_ms", 5.0));
    // Python's round: halves to even, as nearbyint does in the default rounding mode.
    s.frame_len = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rate) * s.frame_ms / 1000.0));
    // The list itself must be present, but it may be empty; then no window is stored and
    // streaming_write_keys leaves the key out.
    const json::Value * windows = member(*enc, "sliding_windows");
    if (windows == nullptr || !windows->is_array()) {
        return std::unexpected("config.json: encoder_config.sliding_windows is not a list");
    }
    for (const auto & pair : windows->as_array()) {
        if (!pair.is_array()) {
            return std::unexpected("config.json: a sliding window is not a list");
        }
        for (const auto & x : pair.as_array()) {
            if (!x.is_integer()) {
                return std::unexpected("config.json: a sliding window is not whole numbers");
            }
            // The JSON reader keeps signed and unsigned integers as separate kinds, so the value
            // has to be fetched through the matching accessor before it is stored as 64-bit
            // signed.
            s.windows.push_back(x.kind() == json::Kind::signed_integer
                                    ? x.as_signed()
                                    : static_cast<std::int64_t>(x.as_unsigned()));
        }
    }
    MODEL_CONVERT_TRY_ASSIGN(s.dec_layers, int_member(config, root, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_head_dim, int_member_or(config, root, "head_dim", 0));
    if (s.dec_head_dim == 0) {
        s.dec_head_dim = s.dec_d / s.dec_heads;
    }
    MODEL_CONVERT_TRY_ASSIGN(s.dec_ffn, int_member(config, root, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(s.vocab, int_member(config, root, "vocab_size"));
    // Checked here because build_moonshine_streaming casts this number to size_t and builds a
    // token list of that size.
    if (s.vocab < 1 || s.vocab > max_token_id) {
        return std::unexpected(fmt::format("config.json: vocab_size {} is out of range", s.vocab));
    }
    MODEL_CONVERT_TRY_ASSIGN(s.max_positions, int_member(config, root, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(s.bos, first_int_member(config, root, "bos_token_id"));
    MODEL_CONVERT_TRY_ASSIGN(s.eos, first_int_member(config, root, "eos_token_id"));
    MODEL_CONVERT_TRY_ASSIGN(s.pad, first_int_member(config, root, "pad_token_id"));
    MODEL_CONVERT_TRY_ASSIGN(s.start, first_int_member(config, root, "decoder_start_token_id"));
    Rotary rotary{};
    MODEL_CONVERT_TRY_ASSIGN(rotary, rotary_settings(config, 0.8));
    s.partial_rotary_factor = rotary.partial_rotary_factor;
    s.rope_theta = rotary.rope_theta;
    MODEL_CONVERT_TRY_ASSIGN(s.pad_head_dim, int_member_or(config, root, "pad_head_dim_to_multiple_of", 0));
    std::string name;
    MODEL_CONVERT_TRY_ASSIGN(name, string_member_or(config, root, "_name_or_path", ""));
    // The part after the last slash, or the whole name when there is none, because npos + 1 wraps
    // to 0. An empty result takes the family's name below.
    s.variant = name.substr(name.find_last_of('/') + 1);
    if (s.variant.empty()) {
        s.variant = "moonshine-streaming";
    }
    return s;
}

// Writes the settings in a fixed key order. has_proj is a separate argument because it comes from
// the checkpoint's tensors, not from the config. On an error some keys are already in the builder,
// so the caller has to discard it, as build_moonshine_streaming does by returning the error.
std::expected<void, std::string> streaming_write_keys(GgufBuilder & w, const StreamingSettings & s, bool has_proj) {
    const std::string p = "stt.moonshine_streaming.";
    if (auto ok = set_sizes(w, {{p + "encoder.n_layers", s.enc_layers},
                                {p + "encoder.d_model", s.enc_d},
                                {p + "encoder.n_heads", s.enc_heads},
                                {p + "encoder.n_kv_heads", s.enc_kv_heads},
                                {p + "encoder.head_dim", s.enc_head_dim},
                                {p + "encoder.ffn_dim", s.enc_ffn},
                                {p + "encoder.frame_len", s.frame_len}});
        !ok) {
        return ok;
    }
    w.string(p + "encoder.activation", s.enc_activation);
    w.f32(p + "encoder.frame_ms", static_cast<float>(s.frame_ms));
    // The file stores the windows as 32-bit integers, so each value is converted with a check, and
    // one that does not fit ends the conversion with an error.
    std::vector<std::int32_t> windows;
    for (std::int64_t v : s.windows) {
        auto i = to_i32(v, "a sliding window");
        if (!i) {
            return std::unexpected(i.error());
        }
        windows.push_back(*i);
    }
    if (!windows.empty()) { // the Python writer leaves an empty list out
        w.i32_array(p + "encoder.sliding_windows", std::move(windows));
    }
    if (auto ok = set_sizes(w, {{p + "decoder.n_layers", s.dec_layers},
                                {p + "decoder.d_model", s.dec_d},
                                {p + "decoder.n_heads", s.dec_heads},
                                {p + "decoder.n_kv_heads", s.dec_kv_heads},
                                {p + "decoder.head_dim", s.dec_head_dim},
                                {p + "decoder.ffn_dim", s.dec_ffn},
                                {p + "decoder.vocab_size", s.vocab},
                                {p + "decoder.max_position_embeddings", s.max_positions}});
        !ok) {
        return ok;
    }
    w.string(p + "decoder.activation", s.dec_activation);
    // A constant is enough: streaming_read_settings refuses a tied head. The same holds for
    // attention_bias further down.
    w.boolean(p + "decoder.tie_word_embeddings", false);
    if (auto ok = set_sizes(w, {{p + "bos_token_id", s.bos},
                                {p + "eos_token_id", s.eos},
                                {p + "pad_token_id", s.pad},
                                {p + "decoder_start_token_id", s.start}});
        !ok) {
        return ok;
    }
    w.f32(p + "partial_rotary_factor", static_cast<float>(s.partial_rotary_factor));
    w.f32(p + "rope_theta", static_cast<float>(s.rope_theta));
    w.boolean(p + "attention_bias", false);
    // The encoder width appears under two keys, here as encoder_hidden_size and above as
    // encoder.d_model. Both take the same field and so cannot disagree.
    if (auto ok = set_sizes(
            w, {{p + "pad_head_dim_to_multiple_of", s.pad_head_dim}, {p + "encoder_hidden_size", s.enc_d}});
        !ok) {
        return ok;
    }
    // By now this is true exactly when the encoder and decoder widths differ, since the caller has
    // compared the two.
    w.boolean(p + "adapter_has_proj", has_proj);
    w.string("stt.frontend.type", "raw");
    w.u32("stt.frontend.sample_rate", 16000);
    w.boolean("stt.capability.streaming", true);
    return {};
}

} // namespace

// Settings are read and checked first, then the checkpoint's names are sorted, renamed and tested
// against those settings. The builder is created after that and receives the architecture and
// variant, the token list, the remaining keys and last the tensors. Any failure returns its
// message in place of the builder.
std::expected<GgufBuilder, std::string> build_moonshine_streaming(const std::filesystem::path & dir,
                                                                  FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    StreamingSettings settings;
    MODEL_CONVERT_TRY_ASSIGN(settings, streaming_read_settings(config));
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    // The Python loader hands the tensors over sorted by name; the file keeps that order.
    auto names = tensor_names(*ckpt);
    // Plain character order, not numeric: "layers.10." comes before "layers.2.".
    std::ranges::sort(names);
    auto renamed = rename_all(streaming_names(), names);
    if (!renamed) {
        return std::unexpected(renamed.error());
    }
    std::vector<std::string> ours;
    for (const auto & r : *renamed) {
        ours.push_back(r.target);
    }
    // Searches our names, so it has to be asked for "adapter.proj.weight" and not for the
    // checkpoint's "model.decoder.proj.weight".
    const auto has = [&](std::string_view name) { return std::ranges::find(ours, name) != ours.end(); };
    // Gathers the absent names so that a single message lists them all. The projection is not
    // among them because its absence is legitimate when the widths are equal.
    std::vector<std::string> missing;
    for (const char * name : {"enc.embedder.comp.log_k", "dec.lm_head.weight", "adapter.pos_emb.weight"}) {
        if (!has(name)) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    const bool has_proj = has("adapter.proj.weight");
    // Catches a mismatch in both directions. Widths of 320 and 640 without a projection are
    // refused, and so are equal widths with one.
    if (has_proj != (settings.enc_d != settings.dec_d)) {
        return std::unexpected(
            "the adapter projection exists exactly when the encoder and decoder widths differ");
    }

    GgufBuilder w(file_type);
    w.string("general.architecture", "moonshine_streaming");
    w.string("stt.variant", settings.variant);
    TokenList tokens;
    // The tokenizer is optional here: without the file, a placeholder list of vocab_size entries
    // takes its place and the conversion goes on. A tokenizer.json that exists but cannot be read
    // is still an error.
    if (std::filesystem::exists(dir / "tokenizer.json")) {
        TokenizerJson tok;
        MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(dir / "tokenizer.json"));
        MODEL_CONVERT_TRY_ASSIGN(tokens, streaming_token_list(tok, static_cast<std::size_t>(settings.vocab)));
    } else {
        tokens = placeholder_token_list(static_cast<std::size_t>(settings.vocab));
    }
    w.tokens(std::move(tokens.pieces), std::move(tokens.types), std::nullopt, "bpe");
    if (auto ok = streaming_write_keys(w, settings, has_proj); !ok) {
        return std::unexpected(ok.error());
    }
    // Each tensor passes through at most one special case: log_k gets a new shape, the encoder
    // norms get new values, and the rest are written as stored.
    for (const auto & r : *renamed) {
        // The dereference needs no test, since r.source is one of the names this checkpoint
        // listed.
        const std::size_t index = *ckpt->find(r.source);
        // A copy, because log_k replaces it and the builder takes it over by move.
        std::vector<std::int64_t> shape = ckpt->tensors()[index].shape;
        TensorSource source = read_tensor(ckpt, index);
        if (r.target == "enc.embedder.comp.log_k") {
            // Guards the fixed shape below: with a single element, a scalar without dimensions can
            // be written as a one-entry vector without touching its data.
            if (ckpt->tensors()[index].element_count() != 1) {
                return std::unexpected("enc.embedder.comp.log_k holds more than one value");
            }
            shape = {1};
        } else if (has_unit_offset(r.target)) {
            // Adds the layer's built-in 1 to the stored values, so a gamma of 0 becomes a scale of
            // 1 and -0.25 becomes 0.75. A reader of the file must multiply by the weight directly
            // and not add 1 again. The element count does not change, so the shape stays right.
            source = read_tensor(ckpt, index, [](std::vector<float> & v) {
                for (float & x : v) {
                    x += 1.0f;
                }
            });
        }
        // The prefix covers both convolutions with their biases; three dimensions pick out the
        // kernels, and the biases take the default kind. This must follow the log_k reshaping and
        // precede the move of the shape into the builder.
        const TensorKind kind = r.target.starts_with("enc.embedder.conv") && shape.size() == 3
                                    ? TensorKind::conv
                                    : default_kind(shape);
        if (auto ok = w.tensor(r.target, std::move(shape), kind, std::move(source)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
