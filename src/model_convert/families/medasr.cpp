// MedASR: transformers LasrForCTC checkpoints (model type lasr_ctc) as Google publishes them: the
// conformer encoder with raw batch norms, the CTC head as its 1 x 1 convolution, the pieces from
// tokenizer.json and the feature extractor's Kaldi-scale filterbank and symmetric Hann window.

#include "model_convert/audio_tables.h"
#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::model_convert {
namespace {

// Turns a MedASR checkpoint directory into a filled GgufBuilder, or an error string. build_medasr
// reads the model config, the extractor settings and the tokenizer, and checks their ranges before
// they size anything. The name tables here serve twice: they make the rename rules for the
// checkpoint's tensors and the list of targets that must be present. Once that list is satisfied,
// the writer receives the metadata, the renamed tensors, and last a mel filterbank and a window
// computed from the extractor settings.
constexpr const char * subsampler[] = {"dense_0", "conv_0", "conv_1", "dense_1"};
// Each row spells out its leaf, because only the convolution's batch norm has more than a weight.
// build_medasr demands each of the 20 targets for every block, so a row added here also makes that
// tensor mandatory.
constexpr std::pair<const char *, const char *> medasr_block_rules[] = {
    {"norm_feed_forward1.weight", "norm_ff1.weight"},
    {"feed_forward1.linear1.weight", "ff1_up.weight"},
    {"feed_forward1.linear2.weight", "ff1_down.weight"},
    {"norm_self_att.weight", "norm_attn.weight"},
    {"self_attn.q_proj.weight", "attn_q.weight"},
    {"self_attn.k_proj.weight", "attn_k.weight"},
    {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.o_proj.weight", "attn_o.weight"},
    {"norm_conv.weight", "norm_conv.weight"},
    {"conv.pointwise_conv1.weight", "conv_pointwise1.weight"},
    {"conv.depthwise_conv.weight", "conv_depthwise.weight"},
    {"conv.pointwise_conv2.weight", "conv_pointwise2.weight"},
    {"conv.norm.weight", "conv_bn.weight"},
    {"conv.norm.bias", "conv_bn.bias"},
    {"conv.norm.running_mean", "conv_bn.running_mean"},
    {"conv.norm.running_var", "conv_bn.running_var"},
    {"norm_feed_forward2.weight", "norm_ff2.weight"},
    {"feed_forward2.linear1.weight", "ff2_up.weight"},
    {"feed_forward2.linear2.weight", "ff2_down.weight"},
    {"norm_out.weight", "norm_post.weight"},
};

// The extractor fixes its band edges; the front end clamps the power before the log.
constexpr double mel_lower_hz = 125.0;
// Both edges are used twice, to compute the stored filterbank and as metadata keys, so these
// constants keep the two in step.
constexpr double mel_upper_hz = 7500.0;
// With this floor a silent frame of zero power gives the log of 1e-5, a finite number, where the
// log of zero would be minus infinity.
constexpr float medasr_log_clamp_min = 1e-5f;

// Builds the rule list on the first call and keeps it until the program ends, so medasr_names can
// read it by reference.
const std::vector<std::pair<std::string, std::string>> & medasr_rule_texts() {
    static const auto texts = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char * s : subsampler) {
            for (const char * leaf : {"weight", "bias"}) {
                // The layer names stay as they are and only the prefix changes:
                // encoder.subsampler.conv_0.bias becomes enc.subsampling.conv_0.bias. The required
                // list in build_medasr repeats this target pattern and has to change with it.
                out.emplace_back(fmt::format("encoder.subsampler.{}.{}", s, leaf),
                                 fmt::format("enc.subsampling.{}.{}", s, leaf));
            }
        }
        out.emplace_back("encoder.out_norm.weight", "enc.out_norm.weight");
        out.emplace_back("ctc_head.weight", "ctc.proj.weight");
        out.emplace_back("ctc_head.bias", "ctc.proj.bias");
        for (const auto & [src, dst] : medasr_block_rules) {
            // The doubled braces come out as a literal {i}, the placeholder for the layer number:
            // encoder.layers.{i}.self_attn.q_proj.weight maps to enc.blocks.{i}.attn_q.weight.
            out.emplace_back(fmt::format("encoder.layers.{{i}}.{}", src),
                             fmt::format("enc.blocks.{{i}}.{}", dst));
        }
        return out;
    }();
    return texts;
}

const NameMap & medasr_names() {
    // The one name in the second list, the batch-norm step counter, has no target.
    static const NameMap map =
        name_map_of(medasr_rule_texts(), {"encoder.layers.{i}.conv.norm.num_batches_tracked"});
    return map;
}

// Picks the storage kind from the target name and the shape. The rank test comes first, so
// ctc.proj.bias and the conv_bn statistics are vectors although their names would match the
// convolution test.
TensorKind medasr_kind_of(std::string_view name, const std::vector<std::int64_t> & shape) {
    if (shape.size() < 2) {
        return TensorKind::vector;
    }
    // ".conv_" finds both enc.subsampling.conv_0.weight and enc.blocks.0.conv_depthwise.weight.
    // The CTC head's name has no such part, so its 1 x 1 kernel is matched by prefix. What is
    // left, such as enc.subsampling.dense_0.weight, is a matrix.
    if (name.find(".conv_") != std::string_view::npos || name.starts_with("ctc.")) {
        return TensorKind::conv;
    }
    return TensorKind::matrix;
}

// A two-number list member, such as the residual weights.
std::expected<std::pair<double, double>, std::string>
number_pair(const JsonFile & f, const json::Value & object, std::string_view key) {
    const json::Value * v = member(object, key);
    // A list longer than two is accepted and its further entries are ignored; a shorter one is an
    // error, which keeps the two reads below in range.
    if (v == nullptr || !v->is_array() || v->as_array().size() < 2) {
        return std::unexpected(fmt::format("{} does not set {} as a list of two numbers", f.name, key));
    }
    // JSON does not separate 1 from 1.0, but the parser stores them as different kinds. All the
    // numeric kinds are accepted, so a pair written as [2, 1] works as well as [0.5, 1.0];
    // strings, booleans and null give no value.
    const auto number = [](const json::Value & x) -> std::optional<double> {
        if (x.is_float()) {
            return x.kind() == json::Kind::float64 ? x.as_float64() : x.as_float32();
        }
        if (x.kind() == json::Kind::unsigned_integer) {
            return static_cast<double>(x.as_unsigned());
        }
        if (x.kind() == json::Kind::signed_integer) {
            return static_cast<double>(x.as_signed());
        }
        return std::nullopt;
    };
    const auto a = number(v->as_array()[0]);
    const auto b = number(v->as_array()[1]);
    if (!a || !b) {
        return std::unexpected(fmt::format("{} sets {} to something other than numbers", f.name, key));
    }
    return std::pair{*a, *b};
}

// The initial values double as the fallbacks: medasr_read_frontend passes each field as the
// default for its own lookup.
struct MedasrFrontend {
    std::int64_t mels = 128, sample_rate = 16000, hop = 160, n_fft = 512, win = 400;
};

// The extractor's settings, its class defaults where preprocessor_config.json leaves them out.
std::expected<MedasrFrontend, std::string> medasr_read_frontend(const std::filesystem::path & dir) {
    JsonFile pre;
    MODEL_CONVERT_TRY_ASSIGN(pre, read_json_file(dir / "preprocessor_config.json"));
    MedasrFrontend f;
    MODEL_CONVERT_TRY_ASSIGN(f.mels, int_member_or(pre, pre.root, "feature_size", f.mels));
    MODEL_CONVERT_TRY_ASSIGN(f.sample_rate, int_member_or(pre, pre.root, "sampling_rate", f.sample_rate));
    MODEL_CONVERT_TRY_ASSIGN(f.hop, int_member_or(pre, pre.root, "hop_length", f.hop));
    MODEL_CONVERT_TRY_ASSIGN(f.n_fft, int_member_or(pre, pre.root, "n_fft", f.n_fft));
    MODEL_CONVERT_TRY_ASSIGN(f.win, int_member_or(pre, pre.root, "win_length", f.win));
    // The tables are sized by these: bounded well above any real extractor.
    if (f.mels < 1 || f.mels > 1024 || f.n_fft < 2 || f.n_fft > 65536 || f.win < 2 || f.win > 65536 ||
        f.sample_rate < 1) {
        // The lower bounds matter as much as the upper ones. build_medasr casts these values to
        // std::size_t, where a negative number would turn into a huge size, and a symmetric Hann
        // window of N points divides by N - 1, so a length of 1 would divide by zero.
        return std::unexpected("preprocessor_config.json: the filterbank or window sizes are out of range");
    }
    return f;
}

// Writes the encoder's keys and stops at the first error. Most members are required; the key-value
// head count, the activation and the rotary settings have fallbacks.
std::expected<void, std::string> medasr_encoder_keys(GgufBuilder & w, const JsonFile & f, const json::Value & e) {
    const std::string p = "stt.medasr.encoder.";
    std::int64_t layers = 0, hidden = 0, heads = 0, kv_heads = 0;
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(f, e, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(f, e, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(f, e, "num_attention_heads"));
    // Without its own entry the key-value head count equals the head count, which is plain
    // multi-head attention with no sharing.
    MODEL_CONVERT_TRY_ASSIGN(kv_heads, int_member_or(f, e, "num_key_value_heads", heads));
    // Has to come before head_dim is worked out below, which divides by this number.
    if (heads < 1) {
        return std::unexpected(fmt::format("{} sets {} attention heads", f.name, heads));
    }
    std::int64_t intermediate = 0, kernel = 0, positions = 0;
    MODEL_CONVERT_TRY_ASSIGN(intermediate, int_member(f, e, "intermediate_size"));
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(f, e, "hidden_act", "silu"));
    MODEL_CONVERT_TRY_ASSIGN(kernel, int_member(f, e, "conv_kernel_size"));
    // head_dim is derived and not read: a hidden size of 512 with 8 heads gives 64. The division
    // drops any remainder.
    if (auto ok = set_sizes(w, {{p + "n_layers", layers},
                                {p + "hidden", hidden},
                                {p + "n_heads", heads},
                                {p + "n_kv_heads", kv_heads},
                                {p + "head_dim", hidden / heads},
                                {p + "intermediate", intermediate}});
        !ok) {
        return ok;
    }
    w.string(p + "hidden_act", act);
    if (auto ok = set_sizes(w, {{p + "conv_kernel", kernel}}); !ok) {
        return ok;
    }
    std::pair<double, double> conv{}, ff{};
    // Both residual pairs are mandatory. The first number of each is stored as w0 and the second
    // as w1, so their order in the config carries meaning.
    MODEL_CONVERT_TRY_ASSIGN(conv, number_pair(f, e, "conv_residual_weights"));
    MODEL_CONVERT_TRY_ASSIGN(ff, number_pair(f, e, "feed_forward_residual_weights"));
    w.f32(p + "conv_residual_w0", static_cast<float>(conv.first));
    w.f32(p + "conv_residual_w1", static_cast<float>(conv.second));
    w.f32(p + "ff_residual_w0", static_cast<float>(ff.first));
    w.f32(p + "ff_residual_w1", static_cast<float>(ff.second));
    // The lookups below take a fallback of 0, which could not be told from a real 0. Testing for
    // presence first turns an absent member into an error and keeps a made-up 0 out of the file.
    if (member(e, "layer_norm_eps") == nullptr || member(e, "batch_norm_momentum") == nullptr) {
        return std::unexpected(fmt::format("{} does not set layer_norm_eps and batch_norm_momentum", f.name));
    }
    double eps = 0, momentum = 0;
    MODEL_CONVERT_TRY_ASSIGN(eps, number_member_or(f, e, "layer_norm_eps", 0));
    w.f32(p + "layer_norm_eps", static_cast<float>(eps));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member(f, e, "max_position_embeddings"));
    if (auto ok = set_sizes(w, {{p + "max_pos_emb", positions}}); !ok) {
        return ok;
    }
    MODEL_CONVERT_TRY_ASSIGN(momentum, number_member_or(f, e, "batch_norm_momentum", 0));
    w.f32(p + "batch_norm_momentum", static_cast<float>(momentum));
    double theta = 10000.0;
    std::string rope_type = "default";
    // If rope_parameters is absent or not an object, theta stays 10000 and the type "default". If
    // it is an object it must hold both members, so a half-filled one is an error and is not mixed
    // with the defaults.
    if (const json::Value * rope = member(e, "rope_parameters"); rope != nullptr && rope->is_object()) {
        if (member(*rope, "rope_theta") == nullptr || member(*rope, "rope_type") == nullptr) {
            return std::unexpected(fmt::format("{}: rope_parameters lacks rope_theta or rope_type", f.name));
        }
        MODEL_CONVERT_TRY_ASSIGN(theta, number_member_or(f, *rope, "rope_theta", theta));
        MODEL_CONVERT_TRY_ASSIGN(rope_type, string_member_or(f, *rope, "rope_type", rope_type));
    }
    w.f32(p + "rope_theta", static_cast<float>(theta));
    w.string(p + "rope_type", rope_type);
    std::int64_t mels = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0;
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(f, e, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(sub_kernel, int_member(f, e, "subsampling_conv_kernel_size"));
    MODEL_CONVERT_TRY_ASSIGN(sub_stride, int_member(f, e, "subsampling_conv_stride"));
    MODEL_CONVERT_TRY_ASSIGN(sub_channels, int_member(f, e, "subsampling_conv_channels"));
    // sub_n_layers is fixed at 2, in line with the two conv entries in the subsampler table; the
    // other sizes come from the config. The result of this last write is the result of the whole
    // function.
    return set_sizes(w, {{p + "num_mel_bins", mels},
                         {p + "sub_kernel", sub_kernel},
                         {p + "sub_stride", sub_stride},
                         {p + "sub_channels", sub_channels},
                         {p + "sub_n_layers", 2}});
}

// Describes the front end to the loader. The sizes come from the extractor settings, except for
// the mel count, which the caller passes in; the band edges and the log floor are the constants
// above.
std::expected<void, std::string> medasr_frontend_keys(GgufBuilder & w, const MedasrFrontend & front, std::int64_t mels) {
    const std::string p = "stt.frontend.";
    w.string(p + "type", "log_mel");
    if (auto ok = set_sizes(w, {{p + "sample_rate", front.sample_rate},
                                {p + "num_mels", mels},
                                {p + "n_fft", front.n_fft},
                                {p + "win_length", front.win},
                                {p + "hop_length", front.hop}});
        !ok) {
        return ok;
    }
    // These names must fit the tables that build_medasr stores: the window tensor comes from
    // hann_symmetric and the filterbank from kaldi_mel_weights.
    w.string(p + "window", "hann_symmetric");
    w.string(p + "normalize", "none");
    w.string(p + "pad_mode", "none");
    w.string(p + "mel_norm", "kaldi_mel");
    w.f32(p + "log_clamp_min", medasr_log_clamp_min);
    w.f32(p + "mel_lower_hz", static_cast<float>(mel_lower_hz));
    w.f32(p + "mel_upper_hz", static_cast<float>(mel_upper_hz));
    return {};
}

} // namespace

std::expected<GgufBuilder, std::string> build_medasr(const std::filesystem::path & dir, FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    const json::Value * enc = member(config.root, "encoder_config");
    // enc points into config, so config has to stay alive for as long as the encoder section is
    // read. A wrong type is refused here, before any member lookup.
    if (enc == nullptr || !enc->is_object()) {
        return std::unexpected("config.json does not set encoder_config as an object");
    }
    bool attention_bias = false, convolution_bias = false;
    MODEL_CONVERT_TRY_ASSIGN(attention_bias, bool_member_or(config, *enc, "attention_bias", false));
    MODEL_CONVERT_TRY_ASSIGN(convolution_bias, bool_member_or(config, *enc, "convolution_bias", false));
    // The rename rules have no target for a bias in the attention or pointwise layers, so such a
    // checkpoint is turned down here with a clear message. An absent flag counts as false.
    if (attention_bias || convolution_bias) {
        return std::unexpected("attention or convolution biases are not supported by the MedASR model file");
    }
    std::int64_t vocab = 0, layers = 0, blank = 0;
    MODEL_CONVERT_TRY_ASSIGN(vocab, int_member(config, config.root, "vocab_size"));
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(config, *enc, "num_hidden_layers"));
    // The CTC blank shares its id with the padding token, and 0 is used when the config names
    // none.
    MODEL_CONVERT_TRY_ASSIGN(blank, int_member_or(config, config.root, "pad_token_id", 0));
    // Both counts size lists further down, so they are bounded first. vocab is cast to std::size_t
    // for the piece table, and 4096 layers of 20 names keep the required list to about 82,000
    // strings.
    if (vocab < 1 || vocab > max_token_id || layers < 0 || layers > 4096) {
        return std::unexpected(
            fmt::format("config.json: vocab_size {} or num_hidden_layers {} is out of range", vocab, layers));
    }
    MedasrFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, medasr_read_frontend(dir));
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(dir / "tokenizer.json"));
    std::vector<std::string> pieces;
    // The slots come in id order and each adds one piece, so pieces.size() is the id of the slot
    // at hand. If ids 0 and 1 have pieces and id 2 has none, the message names 2.
    for (auto & piece : tok.pieces_by_id(static_cast<std::size_t>(vocab))) {
        if (!piece) {
            return std::unexpected(fmt::format("tokenizer.json has no piece for id {}", pieces.size()));
        }
        pieces.push_back(std::move(*piece));
    }

    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> tensors;
    MODEL_CONVERT_TRY_ASSIGN(tensors, rename_all(medasr_names(), tensor_names(*ckpt)));
    // Lists every target that has a rename rule: 8 for the subsampler, 3 for the output norm and
    // the CTC head, and 20 for each block. A model with 2 layers needs 8 + 3 + 40 = 51 tensors.
    std::vector<std::string> need;
    for (const char * s : subsampler) {
        need.push_back(fmt::format("enc.subsampling.{}.weight", s));
        need.push_back(fmt::format("enc.subsampling.{}.bias", s));
    }
    need.insert(need.end(), {"enc.out_norm.weight", "ctc.proj.weight", "ctc.proj.bias"});
    for (std::int64_t i = 0; i < layers; ++i) {
        for (const auto & [src, dst] : medasr_block_rules) {
            need.push_back(fmt::format("enc.blocks.{}.{}", i, dst));
        }
    }
    // Done before the writer exists, so an incomplete checkpoint ends with an error and not with a
    // partly filled builder.
    if (auto ok = require_targets(tensors, need); !ok) {
        return std::unexpected(ok.error());
    }

    GgufBuilder w(file_type);
    w.string("general.architecture", "medasr");
    // Moves the pieces away, so nothing below may read them; the vocabulary size is written from
    // vocab instead.
    w.tokens(std::move(pieces));
    if (auto ok = medasr_encoder_keys(w, config, *enc); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = set_sizes(w, {{"stt.medasr.ctc.vocab_size", vocab}, {"stt.medasr.ctc.blank_id", blank}});
        !ok) {
        return std::unexpected(ok.error());
    }
    std::int64_t mels = 0;
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(config, *enc, "num_mel_bins"));
    if (auto ok = medasr_frontend_keys(w, front, mels); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = add_renamed_tensors(w, ckpt, tensors, medasr_kind_of); !ok) {
        return std::unexpected(ok.error());
    }
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, from zero up to half the sample
    // rate: 512 gives 257.
    const auto bins = front.n_fft / 2 + 1;
    auto bank =
        kaldi_mel_weights(static_cast<std::size_t>(front.mels), static_cast<double>(front.sample_rate),
                          static_cast<std::size_t>(front.n_fft), mel_lower_hz, mel_upper_hz);
    // With the default settings the table has 257 x 128 = 32,896 weights. Its kind is given
    // directly, because medasr_kind_of is applied only to tensors that come from the checkpoint.
    if (auto ok = w.tensor("frontend.mel_filterbank", {bins, front.mels}, TensorKind::vector,
                           computed(std::move(bank)));
        !ok) {
        return std::unexpected(ok.error());
    }
    // The window has win_length points, not n_fft: 400 against 512 with the defaults. The front
    // end must use the same length, which it finds in the win_length key.
    if (auto ok = w.tensor("frontend.window", {front.win}, TensorKind::vector,
                           computed(hann_symmetric(static_cast<std::size_t>(front.win))));
        !ok) {
        return std::unexpected(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
