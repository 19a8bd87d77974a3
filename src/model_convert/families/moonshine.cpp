// Moonshine: transformers MoonshineForConditionalGeneration checkpoints (as UsefulSensors publishes
// moonshine-tiny and -base) to the file tools/models writes from the ONNX exports: the three-convolution
// stem and its group norm, GELU encoder blocks, SiLU gated decoder blocks, the head tied to the embedding.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/moonshine_common.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <set>

namespace sonvera::model_convert {
namespace {

// The stem's strides and group norm are fixed by the class; the checkpoint carries only weights.
constexpr std::uint32_t stem_strides[] = {64, 3, 2};
constexpr float groupnorm_eps = 1e-5f;

// These rules name the stem, the encoder's final norm and its two block norms. The attention,
// feed-forward and decoder names that ordered_tensors demands have no rule here, so they must come
// from with_moonshine_shared_rules. The first convolution has a weight rule but no bias rule,
// which matches the stem table below.
std::vector<NameRule> moonshine_rules() {
    std::vector<NameRule> rules{
        {"model.encoder.conv1.weight", "enc.conv.0.weight"},
        {"model.encoder.conv2.weight", "enc.conv.1.weight"},
        {"model.encoder.conv2.bias", "enc.conv.1.bias"},
        {"model.encoder.conv3.weight", "enc.conv.2.weight"},
        {"model.encoder.conv3.bias", "enc.conv.2.bias"},
        {"model.encoder.groupnorm.weight", "enc.conv.norm.weight"},
        {"model.encoder.groupnorm.bias", "enc.conv.norm.bias"},
        {"model.encoder.layer_norm.weight", "enc.final_norm.weight"},
        {"model.encoder.layers.{i}.input_layernorm.weight", "enc.blocks.{i}.norm_attn.weight"},
        {"model.encoder.layers.{i}.post_attention_layernorm.weight", "enc.blocks.{i}.norm_ffn.weight"},
    };
    return with_moonshine_shared_rules(std::move(rules));
}

// The head is the token embedding; a saved copy is checked, never written.
const NameMap & moonshine_names() {
    // Built on the first call and shared by later ones; C++ makes that first initialization
    // thread-safe.
    static const NameMap map(moonshine_rules(), {"proj_out.weight"});
    return map;
}

// These names open the tensor order and each is required: ordered_tensors reports any that the
// checkpoint does not supply. A new entry therefore also needs a rename rule, or conversion stops.
const char * const stem[] = {"enc.conv.0.weight",  "enc.conv.1.weight",    "enc.conv.1.bias",
                             "enc.conv.2.weight",  "enc.conv.2.bias",      "enc.conv.norm.weight",
                             "enc.conv.norm.bias", "enc.final_norm.weight"};
// Ten tensors per encoder block, in file order, appended to "enc.blocks.{i}.". The norms and
// attention projections have weights alone; the two feed-forward layers also have biases.
const char * const moonshine_encoder_block[] = {
    "norm_attn.weight", "norm_ffn.weight", "attn.q.weight", "attn.k.weight",  "attn.v.weight",
    "attn.out.weight",  "ffn.fc1.weight",  "ffn.fc1.bias",  "ffn.fc2.weight", "ffn.fc2.bias"};
// Fifteen tensors per decoder block, in file order. Against the encoder's list, cross attention
// adds four projections and one more norm.
const char * const moonshine_decoder_block[] = {"norm_self.weight",     "norm_cross.weight",     "norm_ffn.weight",
                                      "self_attn.q.weight",   "self_attn.k.weight",    "self_attn.v.weight",
                                      "self_attn.out.weight", "cross_attn.q.weight",   "cross_attn.k.weight",
                                      "cross_attn.v.weight",  "cross_attn.out.weight", "ffn.fc1.weight",
                                      "ffn.fc1.bias",         "ffn.fc2.weight",        "ffn.fc2.bias"};

// Counts the distinct layer labels after the prefix, not the highest index plus one:
// "enc.blocks.3.attn.q.weight" contributes "3" once, however many tensors layer 3 has. Layers 0, 1
// and 3 therefore count as three, and ordered_tensors then asks for block 2 and reports it
// missing.
std::size_t layer_count(const std::map<std::string, std::string> & ours, std::string_view prefix) {
    std::set<std::string> layers;
    for (const auto & [name, source] : ours) {
        if (name.starts_with(prefix)) {
            const std::string rest = name.substr(prefix.size());
            layers.insert(rest.substr(0, rest.find('.')));
        }
    }
    return layers.size();
}

// Our names (in the ONNX converter's order) with their source names.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
ordered_tensors(const std::vector<Renamed> & renamed, std::size_t & n_enc, std::size_t & n_dec) {
    // Keyed by our name for the lookups below; if two entries had the same target, the later
    // source would replace the earlier one.
    std::map<std::string, std::string> ours;
    for (const auto & r : renamed) {
        ours[r.target] = r.source;
    }
    // The layer counts come from the tensors, not from config.json, and go back to the caller
    // through the two reference parameters to be written as the n_layers keys.
    n_enc = layer_count(ours, "enc.blocks.");
    n_dec = layer_count(ours, "dec.blocks.");
    // Builds the complete expected list first, then matches the checkpoint against it. With two
    // encoder and two decoder layers that is 8 stem names, 2 * 10 for the encoder, 2 for the
    // embedding and final norm, and 2 * 15 for the decoder: 60 in all.
    std::vector<std::string> order(std::begin(stem), std::end(stem));
    for (std::size_t i = 0; i < n_enc; ++i) {
        for (const char * part : moonshine_encoder_block) {
            order.push_back(fmt::format("enc.blocks.{}.{}", i, part));
        }
    }
    order.push_back("dec.token_embd.weight");
    order.push_back("dec.final_norm.weight");
    for (std::size_t i = 0; i < n_dec; ++i) {
        for (const char * part : moonshine_decoder_block) {
            order.push_back(fmt::format("dec.blocks.{}.{}", i, part));
        }
    }
    // Collects the missing names rather than stopping at the first, so one run shows the extent of
    // the problem; the cap of 20 keeps the message readable.
    std::vector<std::string> missing;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto & name : order) {
        const auto it = ours.find(name);
        if (it == ours.end()) {
            if (missing.size() < 20) {
                missing.push_back(name);
            }
            continue;
        }
        out.emplace_back(name, it->second);
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    // Nothing is missing at this point and each expected name is a distinct key of the map, so
    // equal sizes prove that the two sets match. A larger map holds a renamed tensor that the
    // tables do not list, which would otherwise be dropped silently.
    if (out.size() != ours.size()) {
        std::vector<std::string> extra;
        for (const auto & [name, source] : ours) {
            if (std::ranges::find(order, name) == order.end() && extra.size() < 20) {
                extra.push_back(name);
            }
        }
        return std::unexpected(
            fmt::format("tensors outside the layers' numbering: {}", fmt::join(extra, ", ")));
    }
    return out;
}

// What build_moonshine takes from config.json. The model width, layer counts, feed-forward sizes
// and vocabulary size are absent because they are read from the tensors' shapes.
struct Settings {
    std::int64_t enc_heads, dec_heads, enc_kv_heads, dec_kv_heads, max_positions, bos, eos, pad, start;
    std::int64_t pad_head_dim;
    double partial_rotary_factor, rope_theta;
    std::string variant;
};

// Refuses the variants the model file cannot express before it collects any number. The defaults
// of these checks are the supported values, so a config that omits the activations, the tied head
// or the attention bias passes.
std::expected<Settings, std::string> read_settings(const JsonFile & config) {
    const json::Value & root = config.root;
    std::string text;
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(config, root, "encoder_hidden_act", "gelu"));
    if (text != "gelu") {
        return std::unexpected(fmt::format("encoder activation '{}': only gelu is supported", text));
    }
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(config, root, "decoder_hidden_act", "silu"));
    if (text != "silu") {
        return std::unexpected(fmt::format("decoder activation '{}': only silu is supported", text));
    }
    bool flag = false;
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(config, root, "tie_word_embeddings", true));
    if (!flag) {
        return std::unexpected("untied output head: the model file has no separate head");
    }
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(config, root, "attention_bias", false));
    if (flag) {
        return std::unexpected("attention biases are not supported");
    }
    // Tested apart from the read further down so that a config without this key gets its own
    // message.
    if (member(root, "decoder_start_token_id") == nullptr) {
        return std::unexpected("decoder_start_token_id is not set");
    }
    Settings s{};
    MODEL_CONVERT_TRY_ASSIGN(s.enc_heads, int_member(config, root, "encoder_num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_heads, int_member(config, root, "decoder_num_attention_heads"));
    // A missing or zero count means as many as the query heads.
    MODEL_CONVERT_TRY_ASSIGN(s.enc_kv_heads, int_member_or(config, root, "encoder_num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(s.dec_kv_heads, int_member_or(config, root, "decoder_num_key_value_heads", 0));
    // Any nonzero count is kept as it stands: 4 against 8 query heads stays 4, while 0 becomes 8.
    // The query heads must already be read here.
    s.enc_kv_heads = s.enc_kv_heads != 0 ? s.enc_kv_heads : s.enc_heads;
    s.dec_kv_heads = s.dec_kv_heads != 0 ? s.dec_kv_heads : s.dec_heads;
    MODEL_CONVERT_TRY_ASSIGN(s.max_positions, int_member(config, root, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(s.bos, first_int_member(config, root, "bos_token_id"));
    // Read before the padding id, which uses this value as its default.
    MODEL_CONVERT_TRY_ASSIGN(s.eos, first_int_member(config, root, "eos_token_id"));
    // No padding piece: end-of-stream stands in.
    MODEL_CONVERT_TRY_ASSIGN(s.pad, int_member_or(config, root, "pad_token_id", s.eos));
    MODEL_CONVERT_TRY_ASSIGN(s.start, int_member(config, root, "decoder_start_token_id"));
    MODEL_CONVERT_TRY_ASSIGN(s.pad_head_dim, int_member_or(config, root, "pad_head_dim_to_multiple_of", 0));
    Rotary rotary{};
    MODEL_CONVERT_TRY_ASSIGN(rotary, rotary_settings(config, 0.9));
    s.partial_rotary_factor = rotary.partial_rotary_factor;
    s.rope_theta = rotary.rope_theta;
    std::string name;
    MODEL_CONVERT_TRY_ASSIGN(name, string_member_or(config, root, "_name_or_path", ""));
    // Keeps what follows the last slash: "models/moonshine-tiny" gives "moonshine-tiny". Without a
    // slash, find_last_of returns npos, adding 1 wraps to 0 and the whole name stays. A missing
    // name or one that ends in a slash leaves an empty string, hence the fallback.
    s.variant = name.substr(name.find_last_of('/') + 1);
    if (s.variant.empty()) {
        s.variant = "moonshine";
    }
    return s;
}

} // namespace

// Reads the config, opens the checkpoint, checks the head, renames and orders the tensors, and
// loads the tokenizer before it creates the builder. It then adds the keys, the token list and
// finally the tensors. A failure at any step returns its error text, and a partly filled builder
// never reaches the caller.
std::expected<GgufBuilder, std::string> build_moonshine(const std::filesystem::path & dir,
                                                        FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    Settings settings;
    MODEL_CONVERT_TRY_ASSIGN(settings, read_settings(config));
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    // Works on the source names and has to come before the result is used: the name map leaves
    // proj_out.weight out, so a head that differed from the embedding would otherwise disappear
    // without notice.
    if (auto ok = require_tied_head(*ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight"); !ok) {
        return std::unexpected(ok.error());
    }
    auto renamed = rename_all(moonshine_names(), tensor_names(*ckpt));
    if (!renamed) {
        return std::unexpected(renamed.error());
    }
    // Filled in by ordered_tensors and meaningful only when it succeeds.
    std::size_t n_enc = 0, n_dec = 0;
    auto tensors = ordered_tensors(*renamed, n_enc, n_dec);
    if (!tensors) {
        return std::unexpected(tensors.error());
    }
    // Looks a shape up by our name through the ordered pairs. The return type is spelled out
    // because a deduced one would drop the reference and copy the vector. An unknown name yields
    // the static empty vector, which outlives the call, so the reference stays valid but must not
    // be indexed.
    const auto shape = [&](std::string_view ours) -> const std::vector<std::int64_t> & {
        for (const auto & [name, source] : *tensors) {
            if (name == ours) {
                return shape_of(*ckpt, source);
            }
        }
        static const std::vector<std::int64_t> none;
        return none;
    };
    // PyTorch stores a 1-D convolution's weight as output channels, input channels per group,
    // kernel length. A weight of shape {288, 1, 127} therefore gives 288 channels and a kernel of
    // 127. The dimension check has to precede the reads of s[0] and s[2].
    std::vector<std::uint32_t> channels, kernels;
    for (int i = 0; i < 3; ++i) {
        const auto & s = shape(fmt::format("enc.conv.{}.weight", i));
        if (s.size() != 3) {
            return std::unexpected("the convolution stem's kernels are not 1-D convolutions");
        }
        auto channel = to_u32(s[0], "a stem convolution's channels");
        auto kernel = to_u32(s[2], "a stem convolution's kernel");
        if (!channel || !kernel) {
            // If the channel count converted, the kernel is the one that failed; when both fail,
            // the channel error is reported.
            return std::unexpected(channel ? kernel.error() : channel.error());
        }
        channels.push_back(*channel);
        kernels.push_back(*kernel);
    }
    // The first convolution's output channels serve as the model width, written below for the
    // encoder and the decoder alike. Indexing is valid because ordered_tensors requires this
    // tensor and the loop above confirmed its three dimensions.
    const std::int64_t d = shape("enc.conv.0.weight")[0];
    const std::int64_t vocab = shape("dec.token_embd.weight")[0];
    // The range check comes before the cast to size_t, so the token list is never asked for a size
    // outside 1 to max_token_id.
    if (vocab < 1 || vocab > max_token_id) {
        return std::unexpected(fmt::format("the token embedding has {} rows", vocab));
    }
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(dir / "tokenizer.json"));
    auto tokens = batch_token_list(tok, static_cast<std::size_t>(vocab), settings.bos, settings.eos);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }

    GgufBuilder w(file_type);
    const std::string p = "stt.moonshine.";
    w.string("general.architecture", "moonshine");
    w.string_array("general.languages", {"en"});
    w.string("stt.variant", settings.variant);
    if (auto ok = set_sizes(w, {{p + "encoder.n_layers", static_cast<std::int64_t>(n_enc)},
                                {p + "encoder.d_model", d},
                                {p + "encoder.n_heads", settings.enc_heads},
                                {p + "encoder.n_kv_heads", settings.enc_kv_heads},
                                {p + "encoder.ffn_dim", shape("enc.blocks.0.ffn.fc1.weight")[0]}});
        !ok) {
        return std::unexpected(ok.error());
    }
    w.string(p + "encoder.activation", "gelu");
    // The decoder's feed-forward is gated: its first layer produces the values and the gate side
    // by side, so it has twice as many rows as the hidden size. 2304 rows are written as 1152. The
    // encoder's layer has no gate and its row count is written undivided.
    if (auto ok = set_sizes(w, {{p + "decoder.n_layers", static_cast<std::int64_t>(n_dec)},
                                {p + "decoder.d_model", d},
                                {p + "decoder.n_heads", settings.dec_heads},
                                {p + "decoder.n_kv_heads", settings.dec_kv_heads},
                                {p + "decoder.ffn_dim", shape("dec.blocks.0.ffn.fc1.weight")[0] / 2}});
        !ok) {
        return std::unexpected(ok.error());
    }
    w.string(p + "decoder.activation", "silu");
    if (auto ok = set_sizes(w, {{p + "decoder.vocab_size", vocab},
                                {p + "decoder.max_position_embeddings", settings.max_positions}});
        !ok) {
        return std::unexpected(ok.error());
    }
    w.boolean(p + "decoder.tie_word_embeddings", true);
    if (auto ok = set_sizes(w, {{p + "bos_token_id", settings.bos},
                                {p + "eos_token_id", settings.eos},
                                {p + "pad_token_id", settings.pad},
                                {p + "decoder_start_token_id", settings.start}});
        !ok) {
        return std::unexpected(ok.error());
    }
    w.f32(p + "partial_rotary_factor", static_cast<float>(settings.partial_rotary_factor));
    w.f32(p + "rope_theta", static_cast<float>(settings.rope_theta));
    w.boolean(p + "attention_bias", false);
    // Zero stands for a config without this setting, and then the key is left out of the file
    // altogether.
    if (settings.pad_head_dim != 0) {
        if (auto ok = set_sizes(w, {{p + "pad_head_dim_to_multiple_of", settings.pad_head_dim}}); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // The three arrays run in parallel: entry i of channels, kernels and strides describes
    // convolution i. The strides multiply to 64 * 3 * 2 = 384 samples per encoder frame, which is
    // 24 ms at 16 kHz.
    w.u32_array(p + "conv_stem.channels", channels);
    w.u32_array(p + "conv_stem.kernel_sizes", kernels);
    w.u32_array(p + "conv_stem.strides", {std::begin(stem_strides), std::end(stem_strides)});
    w.u32(p + "conv_stem.groupnorm_num_groups", 1);
    w.f32(p + "conv_stem.groupnorm_eps", groupnorm_eps);
    w.string("stt.frontend.type", "raw");
    w.u32("stt.frontend.sample_rate", 16000);
    w.boolean("stt.capability.lang_detect", false);
    w.boolean("stt.capability.translate", false);
    w.boolean("stt.capability.timestamps", false);
    // Moves the pieces and types out of the token list; unknown_id is not touched by that and is
    // still read below.
    w.tokens(std::move(tokens->list.pieces), std::move(tokens->list.types), std::nullopt, "bpe");
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.unknown_token_id", tokens->unknown_id},
                                {"tokenizer.ggml.bos_token_id", settings.bos},
                                {"tokenizer.ggml.eos_token_id", settings.eos}});
        !ok) {
        return std::unexpected(ok.error());
    }
    // Writes the tensors in the order ordered_tensors fixed. The lookup is dereferenced without a
    // test because the source names came from this same checkpoint.
    for (const auto & [name, source] : *tensors) {
        const std::size_t index = *ckpt->find(source);
        std::vector<std::int64_t> s = ckpt->tensors()[index].shape;
        // The prefix also matches the stem's biases and its group norm, so the three-dimension
        // test is what singles out the kernels. The kind has to be worked out before the shape is
        // moved into the builder.
        const TensorKind kind =
            name.starts_with("enc.conv.") && s.size() == 3 ? TensorKind::conv : default_kind(s);
        if (auto ok = w.tensor(name, std::move(s), kind, read_tensor(ckpt, index)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
