// Parakeet: transformers ParakeetForTDT / ForRNNT / ForCTC and the cache-aware streaming
// NemotronAsrStreamingForRNNT checkpoints (config.json, model.safetensors or its shards, tokenizer.json and
// preprocessor_config.json when the processor was saved) to our file, with an optional VAD head beside it.

#include "model_convert/families/parakeet.h"

#include "model_convert/config_json.h"
#include "model_convert/families/nemo_source.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/spm_model.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/torch_checkpoint.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <map>
#include <set>

namespace sonvera::model_convert {
namespace {

using ParakeetError = std::unexpected<std::string>;

// From a config's model_type to the head kind that is written to the file and selects the head's
// rename rules. build_from refuses a type that is absent here. A new streaming type has to be
// added to cache_aware as well, or it would get the offline encoder rules.
const std::map<std::string_view, std::string_view> heads = {
    {"parakeet_tdt", "tdt"},     {"parakeet_rnnt", "rnnt"},
    {"parakeet_ctc", "ctc"},     {"nemotron_asr_streaming", "rnnt"},
    {"nemotron3_5_asr", "rnnt"},
};
// Cache-aware streaming encoders: causal subsampling, a layer-normed causal convolution module and
// chunked-limited attention over a sliding window.
bool cache_aware(std::string_view model_type) {
    return model_type == "nemotron_asr_streaming" || model_type == "nemotron3_5_asr";
}

// Rule texts kept alive for the name maps, which point into them.
struct RuleTexts {
    // Alternating entries: index 2k holds a source pattern and 2k + 1 its target. Anything pushed
    // here directly must keep that pairing.
    std::vector<std::string> texts;
    void add(std::string source, std::string target) {
        texts.push_back(std::move(source));
        texts.push_back(std::move(target));
    }
    // Call this after the last add. Growing the vector may move the strings, and rules made
    // earlier would then point at freed or moved text. The object also has to outlive the maps
    // built from the result.
    std::vector<NameRule> rules() const {
        std::vector<NameRule> out;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            out.push_back({texts[i], texts[i + 1]});
        return out;
    }
};

// Builds the rules for an encoder block by crossing 18 module names with four leaves. Most modules
// have no running statistics, so many of the 72 patterns are there just for conv.norm. The doubled
// braces make fmt emit a literal {i}, which stays in the pattern as the block index:
// encoder.layers.7.self_attn.o_proj.weight becomes enc.blocks.7.attn.linear_out.weight.
void add_block_rules(RuleTexts & r) {
    const std::pair<const char *, const char *> blocks[] = {
        {"feed_forward1.linear1", "ff1.linear1"},
        {"feed_forward1.linear2", "ff1.linear2"},
        {"feed_forward2.linear1", "ff2.linear1"},
        {"feed_forward2.linear2", "ff2.linear2"},
        {"self_attn.q_proj", "attn.linear_q"},
        {"self_attn.k_proj", "attn.linear_k"},
        {"self_attn.v_proj", "attn.linear_v"},
        {"self_attn.o_proj", "attn.linear_out"},
        {"self_attn.relative_k_proj", "attn.linear_pos"},
        {"conv.pointwise_conv1", "conv.pointwise1"},
        {"conv.depthwise_conv", "conv.depthwise"},
        {"conv.pointwise_conv2", "conv.pointwise2"},
        {"conv.norm", "conv.bn"},
        {"norm_feed_forward1", "norm_ff1"},
        {"norm_self_att", "norm_attn"},
        {"norm_conv", "norm_conv"},
        {"norm_feed_forward2", "norm_ff2"},
        {"norm_out", "norm_out"},
    };
    for (auto [src, dst] : blocks)
        for (auto leaf : {"weight", "bias", "running_mean", "running_var"})
            r.add(fmt::format("encoder.layers.{{i}}.{}.{}", src, leaf),
                  fmt::format("enc.blocks.{{i}}.{}.{}", dst, leaf));
    // These two parameters have no weight or bias leaf below them, so the product above can't
    // produce their names.
    r.add("encoder.layers.{i}.self_attn.bias_u", "enc.blocks.{i}.attn.pos_bias_u");
    r.add("encoder.layers.{i}.self_attn.bias_v", "enc.blocks.{i}.attn.pos_bias_v");
}

// The output names are the same for both encoder kinds; only the source names of the subsampling
// convolutions differ. The offline stack is numbered like the output, so one pattern with {i}
// carries the index over, while the streaming stack needs its positions spelled out.
void add_encoder_rules(RuleTexts & r, bool streaming) {
    if (!streaming) {
        r.add("encoder.subsampling.layers.{i}.weight", "enc.pre_encode.conv.{i}.weight");
        r.add("encoder.subsampling.layers.{i}.bias", "enc.pre_encode.conv.{i}.bias");
    }
    r.add("encoder.subsampling.linear.weight", "enc.pre_encode.out.weight");
    r.add("encoder.subsampling.linear.bias", "enc.pre_encode.out.bias");
    add_block_rules(r);
    if (streaming) {
        // The streaming subsampling names its stem and its depthwise-separable stages; they take the places
        // of the offline stack's convolutions 0, (2, 3) and (5, 6).
        for (auto leaf : {"weight", "bias"}) {
            r.add(fmt::format("encoder.subsampling.conv_in.{}", leaf),
                  fmt::format("enc.pre_encode.conv.0.{}", leaf));
            const int stages[2][2] = {{2, 3}, {5, 6}};
            // The stage number picks the row and the kind of convolution the column:
            // encoder.subsampling.layers.1.pointwise_conv.bias takes stages[1][1] and becomes
            // enc.pre_encode.conv.6.bias.
            for (int stage = 0; stage < 2; ++stage) {
                r.add(fmt::format("encoder.subsampling.layers.{}.depthwise_conv.{}", stage, leaf),
                      fmt::format("enc.pre_encode.conv.{}.{}", stages[stage][0], leaf));
                r.add(fmt::format("encoder.subsampling.layers.{}.pointwise_conv.{}", stage, leaf),
                      fmt::format("enc.pre_encode.conv.{}.{}", stages[stage][1], leaf));
            }
        }
    }
}

// A CTC model has a single output layer and returns early. The other heads, tdt and rnnt, share
// one set of rules for the predictor and the joint; what sets them apart is written as keys by
// build_from.
void add_head_rules(RuleTexts & r, bool ctc) {
    if (ctc) {
        r.add("ctc_head.weight", "head.ctc.weight");
        r.add("ctc_head.bias", "head.ctc.bias");
        return;
    }
    r.add("decoder.embedding.weight", "pred.embed.weight");
    // The layer number moves from the end of the name to the middle: decoder.lstm.weight_ih_l1
    // becomes pred.lstm.1.Wx.
    r.add("decoder.lstm.weight_ih_l{i}", "pred.lstm.{i}.Wx");
    r.add("decoder.lstm.weight_hh_l{i}", "pred.lstm.{i}.Wh");
    // The two LSTM biases are summed into pred.lstm.{i}.bias.
    r.add("decoder.lstm.bias_ih_l{i}", "pred.lstm.{i}.bias_ih");
    // bias_ih and bias_hh are interim names. build_from looks them up by exactly these spellings,
    // replaces them with the sum and drops them before tensors are written, so a change here must
    // be made there too.
    r.add("decoder.lstm.bias_hh_l{i}", "pred.lstm.{i}.bias_hh");
    r.add("encoder_projector.weight", "joint.enc.weight");
    r.add("encoder_projector.bias", "joint.enc.bias");
    r.add("decoder.decoder_projector.weight", "joint.pred.weight");
    r.add("decoder.decoder_projector.bias", "joint.pred.bias");
    r.add("joint.head.weight", "joint.out.weight");
    r.add("joint.head.bias", "joint.out.bias");
}

} // namespace

// Exposes the offline variant of the encoder rules to other converters. The strings are copied
// into the pairs because the RuleTexts that holds them ends with this call.
std::vector<std::pair<std::string, std::string>> parakeet_encoder_rules() {
    RuleTexts r;
    add_encoder_rules(r, false);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i + 1 < r.texts.size(); i += 2)
        out.emplace_back(r.texts[i], r.texts[i + 1]);
    return out;
}

namespace {

// The six tensor names a VAD head must have, built once on first use. build_from uses the list
// twice: as rules that map a name to itself, and to report which tensors are missing.
const std::vector<std::string> & vad_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (auto part : {"proj", "ctx", "out"})
            for (auto leaf : {"weight", "bias"})
                n.push_back(fmt::format("vad.{}.{}", part, leaf));
        return n;
    }();
    return names;
}

// A tensor in the output: where its values come from and the shape it is stored with.
struct ParakeetPlanned {
    std::string name;
    // Begins as the checkpoint's shape. build_from appends a 1 to the VAD linear weights, which
    // leaves the number and order of the values unchanged.
    std::vector<int64_t> shape;
    // A callable that delivers the values when it is invoked, so planning a tensor doesn't require
    // its data to be in memory.
    TensorSource source;
};

// Sorts a tensor by its output name and rank. The rank test comes first, so biases and batch-norm
// statistics count as vectors even when their name lies under a convolution. The two position
// biases are treated as vectors at any rank.
TensorKind parakeet_kind_of(std::string_view name, size_t dims) {
    if (dims < 2 || name.ends_with("pos_bias_u") || name.ends_with("pos_bias_v"))
        return TensorKind::vector;
    // The dot before "conv" and the prefix "point" catch both pointwise1 and pointwise2 in a
    // block. enc.pre_encode.out.weight matches none of these tests and stays a matrix.
    if (name.starts_with("enc.pre_encode.conv.") || name.starts_with("vad.") ||
        name.find(".conv.point") != std::string_view::npos ||
        name.find(".conv.depthwise") != std::string_view::npos)
        return TensorKind::conv;
    return TensorKind::matrix;
}

// Makes a source that reads both tensors when called and adds them element by element. The closure
// owns a share of the checkpoint, so it stays usable after the function that planned it has
// returned. Both indices refer to that one checkpoint.
TensorSource summed(SharedCheckpoint checkpoint, size_t a, size_t b) {
    return [checkpoint = std::move(checkpoint), a, b]() -> std::expected<std::vector<float>, std::string> {
        auto x = checkpoint->read_f32(a);
        auto y = checkpoint->read_f32(b);
        if (!x || !y)
            return std::unexpected(x ? y.error() : x.error());
        // The loop below indexes y by x's length, so unequal sizes have to be refused before it.
        if (x->size() != y->size())
            return std::unexpected("the two LSTM biases differ in size");
        for (size_t i = 0; i < x->size(); ++i)
            (*x)[i] += (*y)[i];
        return x;
    };
}

using Pieces = TokenPieces;

} // namespace

// Returns the texts and types of the first count pieces, in id order. count leaves out the blank,
// which build_from treats as the class after the last piece. The type numbers are 1 for a normal
// piece, 2 for the unknown piece and 3 for a special one.
std::expected<TokenPieces, std::string> read_pieces(const std::filesystem::path & dir, size_t count) {
    Pieces out;
    if (!std::filesystem::exists(dir / "tokenizer.json")) {
        out.pieces.push_back("<unk>");
        out.types.push_back(2);
        for (size_t i = 1; i < count; ++i) {
            out.pieces.push_back(fmt::format("<tok{}>", i));
            out.types.push_back(1);
        }
        return out;
    }
    auto tok = read_tokenizer_json(dir / "tokenizer.json");
    if (!tok)
        return ParakeetError(tok.error());
    std::vector<std::optional<std::string>> by_id;
    std::vector<float> scores;
    // A Unigram vocabulary is a list whose position is the id, and its entries carry scores. Other
    // model types name their ids, which may come in any order, so these are placed by id and
    // scores stays empty.
    if (tok->model_type == "Unigram") {
        for (const auto & v : tok->vocab) {
            by_id.push_back(v.piece);
            scores.push_back(static_cast<float>(v.score));
        }
    } else {
        by_id.resize(tok->vocab.size());
        for (const auto & v : tok->vocab) {
            // Ids must fall in 0 to size - 1. As there are as many slots as entries, a duplicate
            // id necessarily leaves some other slot empty, and the check below refuses that gap if
            // it lies under count.
            if (v.id < 0 || static_cast<size_t>(v.id) >= by_id.size())
                return ParakeetError(fmt::format("tokenizer.json: piece id {} is outside its vocabulary", v.id));
            by_id[static_cast<size_t>(v.id)] = v.piece;
        }
    }
    // A vocabulary larger than the model is accepted and cut to count; a smaller one, or one with
    // a gap below count, is an error. With 1030 entries and a count of 1024, the last six are
    // ignored.
    size_t usable = std::min(by_id.size(), count);
    if (usable != count || std::any_of(by_id.begin(), by_id.begin() + static_cast<ptrdiff_t>(usable),
                                       [](const auto & p) { return !p.has_value(); }))
        return ParakeetError(fmt::format("tokenizer.json has {} usable pieces, the model {}", usable, count));
    // Added tokens contribute no pieces of their own. Their content just marks vocabulary pieces
    // of the same text as special, and those not flagged special are passed over.
    std::set<std::string> special;
    for (const auto & a : tok->added)
        if (a.special)
            special.insert(a.content);
    const std::string unk = tok->unk_token.value_or("<unk>");
    for (size_t i = 0; i < count; ++i) {
        const std::string & p = *by_id[i];
        out.pieces.push_back(p);
        // The unknown piece is tested first because it is often listed among the special tokens
        // too, and would otherwise get type 3.
        out.types.push_back(p == unk ? 2 : special.contains(p) ? 3 : 1);
    }
    // Set for Unigram alone. The scores are cut to the same length as the pieces so that both
    // lists stay parallel.
    if (!scores.empty()) {
        scores.resize(count);
        out.scores = std::move(scores);
    }
    return out;
}

// Reads the mel settings from any JSON object with these key names. The members of a
// default-constructed MelFrontend serve as fallbacks, so a partial object is completed from them.
std::expected<MelFrontend, std::string> read_mel_frontend(const JsonFile & file,
                                                          const json::Value & settings) {
    MelFrontend f;
    auto sr = int_member_or(file, settings, "sampling_rate", f.sampling_rate);
    auto hop = int_member_or(file, settings, "hop_length", f.hop_length);
    auto n_fft = int_member_or(file, settings, "n_fft", f.n_fft);
    auto win = int_member_or(file, settings, "win_length", f.win_length);
    auto pre = number_member_or(file, settings, "preemphasis", f.preemphasis);
    for (auto * e : {&sr, &hop, &n_fft, &win})
        if (!*e)
            return ParakeetError(e->error());
    if (!pre)
        return ParakeetError(pre.error());
    return MelFrontend{*sr, *hop, *n_fft, *win, *pre};
}

namespace {

using ParakeetFrontend = MelFrontend;

// The file is optional: a checkpoint saved without its processor gets the default front end. If it
// does exist, it must parse and its values must have the right types.
std::expected<ParakeetFrontend, std::string> parakeet_read_frontend(const std::filesystem::path & dir) {
    if (!std::filesystem::exists(dir / "preprocessor_config.json"))
        return ParakeetFrontend{};
    auto file = read_json_file(dir / "preprocessor_config.json");
    if (!file)
        return ParakeetError(file.error());
    return read_mel_frontend(*file, file->root);
}

// The settings of the VAD head and the long-form segmenter, in the order they are written.
const std::pair<const char *, double> vad_defaults[] = {
    {"speech_threshold", 0.5},     {"min_speech_seconds", 0.1},  {"min_gap_seconds", 0.1},
    {"max_segment_seconds", 30.0}, {"min_segment_seconds", 1.0}, {"min_pause_seconds", 0.2},
    {"scan_block_seconds", 120.0},
};

struct VadHead {
    SharedCheckpoint state;
    // Holds an entry for each name in vad_defaults, since read_vad_head fills those in first and
    // accepts no others. Code that indexes it by those names therefore finds a value.
    std::map<std::string, double> settings;
};

// Loads a head saved by PyTorch: its tensors and, next to them in the same pickle, a dict of
// settings. Defaults are stored first and the dict then overrides them, so a setting may be left
// out, but the dict itself must be there.
std::expected<VadHead, std::string> read_vad_head(const std::filesystem::path & path) {
    auto file = FileRange::open(path);
    if (!file)
        return ParakeetError(file.error());
    auto reader = TorchCheckpointReader::open(*file, "state");
    if (!reader)
        return ParakeetError(reader.error());
    VadHead head;
    for (auto [key, value] : vad_defaults)
        head.settings[key] = value;
    const auto * root = std::get_if<PickleDict>(&reader->root().value);
    const PickleValue * settings = root ? find_key(*root, "settings") : nullptr;
    const auto * dict = settings ? std::get_if<PickleDict>(&settings->value) : nullptr;
    if (!dict)
        return ParakeetError(fmt::format("{}: no settings dict beside the VAD state", path.string()));
    for (const auto & [k, v] : dict->items) {
        const auto * key = std::get_if<std::string>(&k->value);
        // The defaults double as the list of known names. A misspelt setting is therefore an error
        // and not silently replaced by its default.
        if (!key || !head.settings.contains(*key))
            return ParakeetError(fmt::format("unknown VAD settings: {}", key ? *key : "(not a text)"));
        // Python stores 30 as an int and 30.0 as a float, so both pickle types are accepted and
        // widened to double.
        if (const auto * d = std::get_if<double>(&v->value))
            head.settings[*key] = *d;
        else if (const auto * i = std::get_if<int64_t>(&v->value))
            head.settings[*key] = static_cast<double>(*i);
        else
            return ParakeetError(fmt::format("VAD setting {} is not a number", *key));
    }
    // The reader is moved last, because root, settings and dict all point into the pickle tree it
    // owns.
    head.state = std::make_shared<const TorchCheckpointReader>(std::move(*reader));
    return head;
}

// Reads typed config values and writes keys while collecting errors, so that long runs of keys
// need no check after each line. A failed read or conversion yields zero, false or an empty text
// and the work goes on. Whoever uses it must test error before relying on the values or handing
// out the builder.
class KeyWriter {
public:
    KeyWriter(GgufBuilder & w, const JsonFile & file) : w_(w), file_(file) {}
    GgufBuilder & w_;
    const JsonFile & file_;
    // The first failure, or empty. Later ones don't replace it, since they may just follow from
    // the zero the first one produced.
    std::string error;

    int64_t integer(const json::Value & object, std::string_view key) {
        auto v = int_member(file_, object, key);
        return keep(v, int64_t{0});
    }
    // The fallback goes to the config lookup. If that lookup fails, the result is 0 and not the
    // fallback, and error is set.
    int64_t integer_or(const json::Value & object, std::string_view key, int64_t fallback) {
        auto v = int_member_or(file_, object, key, fallback);
        return keep(v, int64_t{0});
    }
    bool boolean_or(const json::Value & object, std::string_view key, bool fallback) {
        auto v = bool_member_or(file_, object, key, fallback);
        return keep(v, false);
    }
    std::string text_or(const json::Value & object, std::string_view key, std::string_view fallback) {
        auto v = string_member_or(file_, object, key, fallback);
        return keep(v, std::string());
    }
    // Narrows to 32 bits through to_u32. The key is written even when that fails, with the value
    // 0, so a builder with a pending error must be discarded.
    void u32(std::string_view key, int64_t value) {
        auto v = to_u32(value, key);
        w_.u32(key, keep(v, uint32_t{0}));
    }
    void i32(std::string_view key, int64_t value) {
        auto v = to_i32(value, key);
        w_.i32(key, keep(v, int32_t{0}));
    }
    void i32_array(std::string_view key, const std::vector<int64_t> & values) {
        std::vector<int32_t> out;
        for (int64_t v : values) {
            auto x = to_i32(v, key);
            out.push_back(keep(x, int32_t{0}));
        }
        w_.i32_array(key, std::move(out));
    }

private:
    // The single place where errors are recorded; the read and write methods above pass their
    // results through it.
    template <typename T> T keep(const std::expected<T, std::string> & v, T fallback) {
        if (!v && error.empty())
            error = v.error();
        return v.value_or(fallback);
    }
};

// Refuses encoder settings that the output format has no key for or the converter doesn't handle.
// Settings a config omits count as the supported value, so a sparse config passes. Mismatches
// return their own message, while read errors gathered in k are reported at the end.
std::expected<void, std::string> check_encoder(KeyWriter & k, const json::Value & enc) {
    if (k.text_or(enc, "hidden_act", "silu") != "silu")
        return ParakeetError(
            fmt::format("encoder activation {:?}: only silu is supported", k.text_or(enc, "hidden_act", "")));
    // build_from writes use_bias from attention_bias alone, so a differing convolution_bias would
    // be lost without this test.
    if (k.boolean_or(enc, "attention_bias", true) != k.boolean_or(enc, "convolution_bias", true))
        return ParakeetError("attention_bias and convolution_bias differ; the model file has one bias switch");
    if (k.integer_or(enc, "subsampling_conv_kernel_size", 3) != 3 ||
        k.integer_or(enc, "subsampling_conv_stride", 2) != 2)
        return ParakeetError("only 3x3, stride-2 subsampling convolutions are supported");
    if (k.integer_or(enc, "subsampling_factor", 8) != 8)
        return ParakeetError("only 8x subsampling is supported");
    // The head count doubles as the fallback for key/value heads: a config that doesn't mention
    // them passes, and one with 8 heads but 4 key/value heads is refused.
    int64_t heads_n = k.integer(enc, "num_attention_heads");
    if (k.integer_or(enc, "num_key_value_heads", heads_n) != heads_n)
        return ParakeetError("grouped key/value heads are not supported");
    if (!k.error.empty())
        return ParakeetError(k.error);
    return {};
}

} // namespace

std::expected<void, std::string> check_parakeet_encoder(const JsonFile & file, const json::Value & enc) {
    GgufBuilder scratch(FileType::F32); // KeyWriter's typed reads only
    KeyWriter k(scratch, file);
    return check_encoder(k, enc);
}

// Writes the encoder's dimensions under a prefix chosen by the caller, for instance
// "stt.parakeet.encoder.", which must include the final dot as the names are simply appended.
std::expected<void, std::string> write_encoder_keys(GgufBuilder & w, const JsonFile & file,
                                                    const json::Value & enc, std::string_view prefix) {
    ConfigReader c{file, {}};
    const std::string p(prefix);
    auto sizes = set_sizes(w, {
                                  {p + "n_layers", c.integer(enc, "num_hidden_layers")},
                                  {p + "d_model", c.integer(enc, "hidden_size")},
                                  {p + "n_heads", c.integer(enc, "num_attention_heads")},
                                  {p + "d_ff", c.integer(enc, "intermediate_size")},
                                  {p + "conv_kernel", c.integer(enc, "conv_kernel_size")},
                                  {p + "subsampling_factor", c.integer(enc, "subsampling_factor")},
                                  {p + "subsampling_channels", c.integer(enc, "subsampling_conv_channels")},
                                  {p + "pos_emb_max_len", c.integer_or(enc, "max_position_embeddings", 5000)},
                              });
    // Read errors take precedence over sizes. The reads run while the argument list is built, so
    // by now c.error may name the key at fault, whereas sizes could merely complain about the
    // value left in its place.
    if (!c.error.empty())
        return ParakeetError(c.error);
    return sizes;
}

// Records how audio becomes log-mel features. The window, dither and lower frequency are fixed
// here; the normalisation is the caller's choice, "none" or "per_feature" in build_from. On a bad
// size it returns early with part of the keys written, so the caller must drop the builder.
std::expected<void, std::string> write_mel_frontend_keys(GgufBuilder & w, int64_t num_mels,
                                                         const MelFrontend & front,
                                                         std::string_view normalize) {
    w.string("stt.frontend.type", "mel");
    auto sizes = set_sizes(w, {
                                  {"stt.frontend.num_mels", num_mels},
                                  {"stt.frontend.sample_rate", front.sampling_rate},
                                  {"stt.frontend.n_fft", front.n_fft},
                                  {"stt.frontend.win_length", front.win_length},
                                  {"stt.frontend.hop_length", front.hop_length},
                              });
    if (!sizes)
        return sizes;
    w.string("stt.frontend.window", "hann");
    w.string("stt.frontend.normalize", normalize);
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", static_cast<float>(front.preemphasis));
    w.f32("stt.frontend.f_min", 0.0f);
    // The mel filters reach up to half the sampling rate: 16000 Hz gives 8000.
    w.f32("stt.frontend.f_max", static_cast<float>(static_cast<double>(front.sampling_rate) / 2));
    return {};
}

namespace {

// Writes the attention-context keys for the two encoder kinds that work in chunks, and nothing for
// a plain offline model. For a cache-aware model the numbers come from its config; for an offline
// one the optional menus come from the caller's options. Failures of single numbers stay in
// k.error for the caller to test, so success here isn't the final word.
std::expected<void, std::string> streaming_keys(KeyWriter & k, const json::Value & config,
                                                const json::Value & enc, bool streaming,
                                                const std::optional<BufferedMenus> & buffered) {
    const std::string p = "stt.parakeet.";
    if (streaming) {
        // The sliding window counts the current frame, the left context doesn't: a window of 57
        // leaves 56 frames of history.
        const int64_t left = k.integer(enc, "sliding_window") - 1;
        auto menu = int_list_member(k.file_, config, "lookahead_menu");
        if (!menu)
            return ParakeetError(menu.error());
        const int64_t first = k.integer(enc, "default_num_lookahead_tokens");
        // A missing or empty menu becomes a list with the default lookahead as its one entry, so
        // rights[0] below exists.
        std::vector<int64_t> rights =
            menu->has_value() && !(*menu)->empty() ? **menu : std::vector<int64_t>{first};
        // The first entry is written as the right context in force, so it has to agree with the
        // model's own default.
        if (rights[0] != first)
            return ParakeetError("the lookahead menu must start with default_num_lookahead_tokens");
        k.w_.string(p + "encoder.att_context_style", "chunked_limited");
        k.i32(p + "encoder.att_context_left", left);
        k.i32(p + "encoder.att_context_right", rights[0]);
        // The choices are flattened into left, right pairs with the same left value in each. A
        // left of 56 with lookaheads 3 and 0 gives 56, 3, 56, 0.
        std::vector<int64_t> choices;
        for (int64_t r : rights) {
            choices.push_back(left);
            choices.push_back(r);
        }
        k.i32_array(p + "encoder.att_context_size_choices", choices);
        // The convolution is causal, so its whole reach lies in the past: a kernel of 9 needs 8
        // earlier frames and none to the right.
        k.i32(p + "encoder.conv_context_left", k.integer(enc, "conv_kernel_size") - 1);
        k.i32(p + "encoder.conv_context_right", 0);
        k.w_.string(p + "encoder.conv_norm_type", "layer_norm");
        // The class's first chunk is 1 + 8 r mel frames.
        k.i32(p + "encoder.streaming.sampling_frames_first", 1);
        if (member(config, "num_prompts")) {
            // The processor holds the locale -> prompt map; a config carries it as "prompt_dictionary".
            const json::Value * prompts = member(config, "prompt_dictionary");
            // An empty map is refused like a missing one, because without it no locale could be
            // turned into a prompt index.
            if (!prompts || !prompts->is_object() || prompts->as_object().empty())
                return ParakeetError("a prompt model needs its prompt_dictionary (locale -> prompt index)");
            k.u32(p + "prompt.num_prompts", k.integer(config, "num_prompts"));
            k.u32(p + "prompt.hidden", k.integer(config, "prompt_intermediate_size"));
            k.w_.string(p + "prompt.field", "target_lang");
            k.w_.string(p + "prompt.activation", "relu");
            std::vector<std::string> locales;
            std::vector<int64_t> indices;
            // Both lists are filled in the same pass, so entry n of the indices belongs to entry n
            // of the locales.
            for (const auto & m : prompts->as_object()) {
                locales.push_back(m.name);
                indices.push_back(k.integer(*prompts, m.name));
            }
            k.w_.string_array(p + "prompt.dictionary.locales", std::move(locales));
            k.i32_array(p + "prompt.dictionary.indices", indices);
            k.u32(p + "prompt.auto_id", k.integer_or(config, "default_prompt_id", 0));
        }
    } else if (buffered) {
        // Reached by offline models alone: a streaming config takes the branch above and the menus
        // have no effect on it.
        k.w_.string(p + "encoder.att_context_style", "chunked_limited_with_rc");
        k.w_.i32_array(p + "encoder.att_chunk_left_choices", buffered->left);
        k.w_.i32_array(p + "encoder.att_chunk_chunk_choices", buffered->chunk);
        k.w_.i32_array(p + "encoder.att_chunk_right_choices", buffered->right);
    }
    return {};
}

// NeMo's names for the tensors, in the transformers layout the rules above read.
const NameMap & nemo_names() {
    // Static and declared before the map, because the map's rules refer to these strings for as
    // long as the program runs.
    static const RuleTexts texts = [] {
        RuleTexts r;
        r.add("encoder.pre_encode.conv.{i}.weight", "encoder.subsampling.layers.{i}.weight");
        r.add("encoder.pre_encode.conv.{i}.bias", "encoder.subsampling.layers.{i}.bias");
        r.add("encoder.pre_encode.out.weight", "encoder.subsampling.linear.weight");
        r.add("encoder.pre_encode.out.bias", "encoder.subsampling.linear.bias");
        r.add("encoder.layers.{i}.self_attn.pos_bias_u", "encoder.layers.{i}.self_attn.bias_u");
        r.add("encoder.layers.{i}.self_attn.pos_bias_v", "encoder.layers.{i}.self_attn.bias_v");
        r.add("decoder.prediction.embed.weight", "decoder.embedding.weight");
        // The output layer's index within joint_net is matched but dropped, since the target name
        // has no place for it.
        r.add("joint.joint_net.{i}.weight", "joint.head.weight");
        r.add("joint.joint_net.{i}.bias", "joint.head.bias");
        // A pure CTC model keeps its output layer under "decoder", the same prefix a transducer
        // uses for its predictor. The names below the prefix differ, so the rules for both can
        // share this table.
        r.add("decoder.decoder_layers.0.weight", "ctc_head.weight");
        r.add("decoder.decoder_layers.0.bias", "ctc_head.bias");
        for (auto leaf : {"weight", "bias"}) {
            r.add(fmt::format("joint.enc.{}", leaf), fmt::format("encoder_projector.{}", leaf));
            r.add(fmt::format("joint.pred.{}", leaf), fmt::format("decoder.decoder_projector.{}", leaf));
        }
        const std::pair<const char *, const char *> attention[] = {{"linear_q", "q_proj"},
                                                                   {"linear_k", "k_proj"},
                                                                   {"linear_v", "v_proj"},
                                                                   {"linear_out", "o_proj"},
                                                                   {"linear_pos", "relative_k_proj"}};
        for (auto [src, dst] : attention)
            for (auto leaf : {"weight", "bias"})
                r.add(fmt::format("encoder.layers.{{i}}.self_attn.{}.{}", src, leaf),
                      fmt::format("encoder.layers.{{i}}.self_attn.{}.{}", dst, leaf));
        // num_batches_tracked is renamed along with the others although it isn't written.
        // build_from ignores it under its transformers name, which covers both source layouts.
        for (auto leaf : {"weight", "bias", "running_mean", "running_var", "num_batches_tracked"})
            r.add(fmt::format("encoder.layers.{{i}}.conv.batch_norm.{}", leaf),
                  fmt::format("encoder.layers.{{i}}.conv.norm.{}", leaf));
        for (auto part : {"weight_ih", "weight_hh", "bias_ih", "bias_hh"})
            r.add(fmt::format("decoder.prediction.dec_rnn.lstm.{}_l{{i}}", part),
                  fmt::format("decoder.lstm.{}_l{{i}}", part));
        // Names that are alike in both layouts still need a rule that maps them to themselves.
        for (auto src :
             {"norm_feed_forward1", "feed_forward1.linear1", "feed_forward1.linear2", "norm_conv",
              "conv.pointwise_conv1", "conv.depthwise_conv", "conv.pointwise_conv2", "norm_self_att",
              "norm_feed_forward2", "feed_forward2.linear1", "feed_forward2.linear2", "norm_out"})
            for (auto leaf : {"weight", "bias"})
                r.add(fmt::format("encoder.layers.{{i}}.{}.{}", src, leaf),
                      fmt::format("encoder.layers.{{i}}.{}.{}", src, leaf));
        return r;
    }();
    // The preprocessor's tables, the sinusoid table and a hybrid model's CTC decoder are not written.
    static const NameMap map(texts.rules(), {"preprocessor.featurizer.window", "preprocessor.featurizer.fb",
                                             "encoder.pos_enc.pe", "ctc_decoder.decoder_layers.0.weight",
                                             "ctc_decoder.decoder_layers.0.bias"});
    return map;
}

// Returns an empty object for a section that is missing or isn't an object, so that lookups can be
// nested and fall back to their defaults. The result refers into object or to the static value, so
// object must outlive it.
const json::Value & section_of(const json::Value & object, std::string_view key) {
    static const json::Value empty = json::Value::object();
    const json::Value * v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

} // namespace

// Translates an archive's configuration into the transformers form, so that build_from handles one
// layout. Unsupported variants are refused first, then the encoder, head and front-end settings
// are copied under their new names. The vocabulary size comes from n_pieces and not from the
// configuration. Read errors gather in k and are tested once at the end.
std::expected<std::pair<json::Value, MelFrontend>, std::string> config_from_nemo(const JsonFile & file,
                                                                                 size_t n_pieces) {
    const json::Value & cfg = file.root;
    const json::Value & enc = section_of(cfg, "encoder");
    const json::Value & pre = section_of(cfg, "preprocessor");
    GgufBuilder scratch(FileType::F32); // KeyWriter's typed reads only
    KeyWriter k(scratch, file);
    if (k.text_or(enc, "subsampling", "dw_striding") != "dw_striding")
        return ParakeetError(fmt::format("subsampling {:?}: only dw_striding is supported",
                                 k.text_or(enc, "subsampling", "")));
    // No context setting and the pair [-1, -1] both mean unlimited attention. Any other value
    // limits the context and is refused below.
    const json::Value * context = member(enc, "att_context_size");
    const bool offline_context =
        !context || *context == json::Value::array({json::Value::integer(-1), json::Value::integer(-1)});
    if (k.text_or(enc, "self_attention_model", "rel_pos") != "rel_pos" || !offline_context)
        return ParakeetError("only offline rel_pos attention is supported (no cache-aware .nemo models)");
    if (k.text_or(enc, "conv_norm_type", "batch_norm") != "batch_norm" ||
        !k.boolean_or(enc, "untie_biases", true))
        return ParakeetError("only batch-norm convolution modules with per-layer position biases are supported");
    // The number of mel bins is written once, from the encoder's input width, so the
    // preprocessor's feature count has to match it.
    const int64_t feat_in = k.integer(enc, "feat_in");
    if (k.text_or(pre, "normalize", "per_feature") != "per_feature" ||
        k.integer_or(pre, "features", feat_in) != feat_in)
        return ParakeetError("only per-feature normalised features of the encoder's width are supported");
    // The feed-forward width is given as a multiple of this and stored as a product: 1024 with a
    // factor of 4 gives an intermediate_size of 4096.
    const int64_t d = k.integer(enc, "d_model");
    const bool use_bias = k.boolean_or(enc, "use_bias", true);
    auto integer = [](int64_t v) { return json::Value::integer(v); };
    json::Object encoder{
        {"hidden_act", json::Value::string("silu")},
        {"attention_bias", json::Value::boolean(use_bias)},
        {"convolution_bias", json::Value::boolean(use_bias)},
        {"subsampling_conv_kernel_size", integer(k.integer_or(enc, "subsampling_conv_kernel_size", 3))},
        {"subsampling_conv_stride", integer(k.integer_or(enc, "subsampling_conv_stride", 2))},
        {"subsampling_factor", integer(k.integer_or(enc, "subsampling_factor", 8))},
        {"num_hidden_layers", integer(k.integer(enc, "n_layers"))},
        {"hidden_size", integer(d)},
        {"num_attention_heads", integer(k.integer(enc, "n_heads"))},
        {"intermediate_size", integer(d * k.integer_or(enc, "ff_expansion_factor", 4))},
        {"conv_kernel_size", integer(k.integer_or(enc, "conv_kernel_size", 31))},
        {"subsampling_conv_channels", integer(k.integer_or(enc, "subsampling_conv_channels", 256))},
        {"max_position_embeddings", integer(k.integer_or(enc, "pos_emb_max_len", 5000))},
        {"scale_input", json::Value::boolean(k.boolean_or(enc, "xscaling", true))},
        {"num_mel_bins", integer(feat_in)},
    };
    std::string kind = "parakeet_ctc";
    // A joint network tells a transducer from a CTC model. It is a TDT if the loss says so or if
    // the joint has extra outputs, which are its duration classes; otherwise it is a plain RNN-T.
    if (member(cfg, "joint")) {
        const json::Value & loss = section_of(cfg, "loss");
        const bool tdt = k.text_or(loss, "loss_name", "") == "tdt" ||
                         k.integer_or(section_of(cfg, "joint"), "num_extra_outputs", 0) > 0;
        kind = tdt ? "parakeet_tdt" : "parakeet_rnnt";
    }
    // The blank is counted as one more class after the pieces. With 1024 pieces the vocabulary
    // size is 1025 and the blank id 1024, the last class, as build_from requires.
    json::Object config{{"model_type", json::Value::string(kind)},
                        {"vocab_size", integer(static_cast<int64_t>(n_pieces) + 1)},
                        {"blank_token_id", integer(static_cast<int64_t>(n_pieces))}};
    config.add("encoder_config", json::Value::object(std::move(encoder)));
    if (kind != "parakeet_ctc") {
        const json::Value & pred = section_of(section_of(cfg, "decoder"), "prednet");
        const json::Value & joint = section_of(section_of(cfg, "joint"), "jointnet");
        const int64_t hidden = k.integer(pred, "pred_hidden");
        // The translated config carries one width, decoder_hidden_size, from which build_from
        // writes both the predictor's and the joint's, so they may not differ.
        if (k.integer(joint, "joint_hidden") != hidden)
            return ParakeetError("the joint's hidden width must be the predictor's");
        const json::Value & decoding = section_of(cfg, "decoding");
        config.add("decoder_hidden_size", integer(hidden));
        config.add("num_decoder_layers", integer(k.integer_or(pred, "pred_rnn_layers", 1)));
        config.add("hidden_act", json::Value::string(k.text_or(joint, "activation", "relu")));
        config.add("max_symbols_per_step",
                   integer(k.integer_or(section_of(decoding, "greedy"), "max_symbols", 10)));
        if (kind == "parakeet_tdt") {
            const json::Value * durations = member(decoding, "durations");
            // An empty list under decoding counts as absent, and the model defaults are tried
            // next. Without either there is nothing to say how far each duration class advances,
            // so the model is refused.
            if (!durations || (durations->is_array() && durations->as_array().empty()))
                durations = member(section_of(cfg, "model_defaults"), "tdt_durations");
            if (!durations || !durations->is_array())
                return ParakeetError("a TDT model without its durations");
            config.add("durations", *durations);
        }
    }
    const int64_t sr = k.integer_or(pre, "sample_rate", 16000);
    // Converts a length in seconds to samples: 0.01 s at 16000 Hz is 160 and 0.025 s is 400. It
    // rounds because a decimal fraction times the rate may fall just below the whole number, where
    // a plain cast would lose a sample.
    auto seconds = [&](std::string_view key, double fallback) {
        auto v = number_member_or(file, pre, key, fallback);
        if (!v && k.error.empty())
            k.error = v.error();
        return static_cast<int64_t>(std::nearbyint(v.value_or(0.0) * double(sr)));
    };
    ParakeetFrontend front{sr, seconds("window_stride", 0.01), k.integer_or(pre, "n_fft", 512),
                   seconds("window_size", 0.025), 0.97};
    // Absent and null differ here: a missing key keeps the 0.97 set above, while an explicit null
    // switches pre-emphasis off with 0.0. The read is made in both cases, so its error is ignored
    // for null.
    if (const json::Value * preemph = pre.as_object().find("preemph")) {
        auto v = number_member_or(file, pre, "preemph", 0.97);
        front.preemphasis = preemph->is_null() ? 0.0 : v.value_or(0.0);
        if (!v && !preemph->is_null() && k.error.empty())
            k.error = v.error();
    }
    if (!k.error.empty())
        return ParakeetError(k.error);
    return std::pair{json::Value::object(std::move(config)), front};
}

namespace {

// The pieces of the archive's tokenizer.model: unknown and control pieces typed as such, all others normal.
std::expected<Pieces, std::string> sentencepiece_pieces(const NemoArchive & archive) {
    auto text = read_member_text(archive, "tokenizer.model");
    if (!text)
        return ParakeetError(text.error());
    auto model = read_sentencepiece_model(std::as_bytes(std::span(*text)));
    if (!model)
        return ParakeetError(model.error());
    Pieces out;
    std::vector<float> scores;
    for (const auto & p : *model) {
        out.pieces.push_back(p.piece);
        // Uses the same type numbers as read_pieces: 2 for unknown, 3 for control and 1 for the
        // rest.
        out.types.push_back(p.type == PieceType::unknown ? 2 : p.type == PieceType::control ? 3 : 1);
        scores.push_back(p.score);
    }
    out.scores = std::move(scores);
    return out;
}

} // namespace

// What a Parakeet file is made of, from either layout: the config in the transformers form, the model's
// tensors under their transformers names (in the checkpoint's order), the pieces and the front end.
struct ParakeetSource {
    // build_from reads nothing but this config, so a setting from an archive has to be translated
    // into it to have an effect.
    JsonFile config;
    SharedCheckpoint model;
    // The names may differ from those stored in the checkpoint, so tensors are reached by index
    // and not by looking the name up.
    std::vector<std::pair<std::string, size_t>> tensors; // transformers name, index in `model`
    // Deferred because the number of pieces is known only once build_from has read the vocabulary
    // size. It is called with that size less one, for the blank.
    std::function<std::expected<Pieces, std::string>(size_t count)> pieces;
    ParakeetFrontend front;
    std::string variant; // empty: from the config's _name_or_path
};

// Turns either layout into a filled builder. It checks the config, gathers and renames the
// tensors, reshapes the VAD weights, merges the LSTM biases, writes the keys and lastly registers
// the tensors. The step order matters: position holds indices into planned and is valid only until
// the merge erases entries.
static std::expected<GgufBuilder, std::string> build_from(ParakeetSource source, FileType file_type,
                                                          const ParakeetOptions & options) {
    // source is a by-value parameter, so this pointer and the references taken from it hold until
    // the function returns.
    const JsonFile * config_file = &source.config;
    const json::Value & config = config_file->root;
    GgufBuilder w(file_type);
    KeyWriter k(w, *config_file);

    const std::string model_type = k.text_or(config, "model_type", "");
    auto head_it = heads.find(model_type);
    if (head_it == heads.end())
        return ParakeetError(fmt::format("model_type {:?} is not one of parakeet_tdt, parakeet_rnnt, parakeet_ctc, "
                                 "nemotron_asr_streaming, nemotron3_5_asr",
                                 model_type));
    const std::string head(head_it->second);
    const bool streaming = cache_aware(model_type);
    const json::Value * enc_ptr = member(config, "encoder_config");
    if (!enc_ptr || !enc_ptr->is_object())
        return ParakeetError("config.json has no encoder_config");
    const json::Value & enc = *enc_ptr;
    if (auto ok = check_encoder(k, enc); !ok)
        return ParakeetError(ok.error());

    SharedCheckpoint model = source.model;
    std::optional<VadHead> vad;
    if (options.vad_head) {
        auto read = read_vad_head(*options.vad_head);
        if (!read)
            return ParakeetError(read.error());
        vad = std::move(*read);
    }

    // Source names in the order Python's dict holds them: the model's, then the VAD head's.
    struct Source {
        SharedCheckpoint checkpoint;
        size_t index;
    };
    // names and sources run in parallel: entry n of one describes entry n of the other. The
    // indirection is needed because the tensors may come from two checkpoints, each with its own
    // numbering.
    std::vector<std::string> names;
    std::vector<Source> sources;
    for (const auto & [name, index] : source.tensors) {
        names.push_back(name);
        sources.push_back({model, index});
    }
    // The prefix keeps the head's short names apart from the model's: "proj.weight" becomes
    // "vad.proj.weight", the form vad_names lists.
    if (vad)
        for (size_t i = 0; i < vad->state->tensors().size(); ++i) {
            names.push_back("vad." + vad->state->tensors()[i].name);
            sources.push_back({vad->state, i});
        }
    RuleTexts texts;
    add_encoder_rules(texts, streaming);
    add_head_rules(texts, head == "ctc");
    for (const auto & n : vad_names())
        texts.add(n, n);
    // The two layers of the prompt projector go to places 0 and 2: prompt_projector.linear_2.bias
    // becomes prompt.mlp.2.bias.
    if (member(config, "num_prompts"))
        for (auto [i, j] : {std::pair{1, 0}, std::pair{2, 2}})
            for (auto leaf : {"weight", "bias"})
                texts.add(fmt::format("prompt_projector.linear_{}.{}", i, leaf),
                          fmt::format("prompt.mlp.{}.{}", j, leaf));
    // Built once all rules have been added, as the map points into texts.
    const NameMap map(texts.rules(), {"encoder.layers.{i}.conv.norm.num_batches_tracked"});
    auto renamed = rename_all(map, names);
    if (!renamed)
        return ParakeetError(renamed.error());

    // The keys are views into names, which must not change from here on.
    std::map<std::string_view, size_t> source_at;
    for (size_t i = 0; i < names.size(); ++i)
        source_at[names[i]] = i;
    std::vector<ParakeetPlanned> planned;
    std::map<std::string, size_t> position; // by our name, until the LSTM biases are merged
    for (const Renamed & r : *renamed) {
        const Source & s = sources[source_at[r.source]];
        // planned and *renamed grow in step, so an index stored here is good for both. The LSTM
        // merge below relies on that to get back from an output name to its source.
        position[r.target] = planned.size();
        planned.push_back(
            {r.target, s.checkpoint->tensors()[s.index].shape, read_tensor(s.checkpoint, s.index)});
    }
    auto has = [&](const std::string & n) { return position.contains(n); };
    std::vector<int64_t> vad_ctx_shape, vad_proj_shape;
    const bool has_vad = std::any_of(planned.begin(), planned.end(),
                                     [](const ParakeetPlanned & t) { return t.name.starts_with("vad."); });
    // Judged by the tensors and not by the option, so a model that already contains vad tensors is
    // held to the same completeness. The settings are compared with this further down.
    if (has_vad) {
        std::vector<std::string> missing;
        for (const auto & n : vad_names())
            if (!has(n))
                missing.push_back(n);
        if (!missing.empty())
            return ParakeetError(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
        // The two linear layers are stored as kernel-1 convolutions, [out, in, 1].
        for (auto n : {"vad.proj.weight", "vad.out.weight"})
            planned[position[n]].shape.push_back(1);
        // The shapes are copied now, after the kernel dimension was added, because the bias merge
        // below shifts the indices in position.
        vad_ctx_shape = planned[position["vad.ctx.weight"]].shape;
        vad_proj_shape = planned[position["vad.proj.weight"]].shape;
    }
    if (head != "ctc") {
        // Sums the two biases of each LSTM layer into one tensor. The sums go to the end of
        // planned and the originals are merely noted, so the stored indices stay right throughout
        // the loop.
        const int64_t layers = k.integer(config, "num_decoder_layers");
        std::vector<size_t> dropped;
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = fmt::format("pred.lstm.{}.", i);
            if (!has(p + "bias_ih") || !has(p + "bias_hh"))
                return ParakeetError(fmt::format("source lacks tensors: {}",
                                         !has(p + "bias_ih") ? p + "bias_ih" : p + "bias_hh"));
            const Source & a = sources[source_at[(*renamed)[position[p + "bias_ih"]].source]];
            const Source & b = sources[source_at[(*renamed)[position[p + "bias_hh"]].source]];
            dropped.push_back(position[p + "bias_ih"]);
            dropped.push_back(position[p + "bias_hh"]);
            planned.push_back(
                {p + "bias", a.checkpoint->tensors()[a.index].shape, summed(a.checkpoint, a.index, b.index)});
        }
        // Sorting through reverse iterators puts the largest index first. Erasing in that order
        // leaves the smaller ones valid; removing 9 before 10 would move entry 10 to 9.
        std::sort(dropped.rbegin(), dropped.rend());
        for (size_t d : dropped)
            planned.erase(planned.begin() + static_cast<ptrdiff_t>(d));
    }

    const ParakeetFrontend front = source.front;
    const int64_t n_classes = k.integer(config, "vocab_size"); // the blank is the last class
    const json::Value * blank_value = member(config, "blank_token_id");
    // An explicit blank id is used first, then the padding id, and if neither is given the last
    // class is assumed.
    const int64_t blank = blank_value ? k.integer(config, "blank_token_id")
                                      : k.integer_or(config, "pad_token_id", n_classes - 1);
    // Tested before the blank is compared, since a failed read leaves 0 there and would show up as
    // a misleading blank mismatch.
    if (!k.error.empty())
        return ParakeetError(k.error);
    if (blank != n_classes - 1)
        return ParakeetError(fmt::format("blank id {}: the model file expects the blank as the last class ({})",
                                 blank, n_classes - 1));

    w.string("general.architecture", "parakeet");
    // Keeps the part after the last slash, so "group/asr-small" becomes "asr-small". If nothing is
    // left, the head kind names the variant, as in "parakeet-rnnt".
    std::string variant = source.variant.empty() ? k.text_or(config, "_name_or_path", "") : source.variant;
    if (auto slash = variant.rfind('/'); slash != std::string::npos)
        variant.erase(0, slash + 1);
    w.string("stt.variant", variant.empty() ? "parakeet-" + head : variant);
    // Guards the cast below: a size of 0 would turn -1 into a huge unsigned count.
    if (n_classes < 1)
        return ParakeetError("vocab_size must be at least 1");
    auto pieces = source.pieces(static_cast<size_t>(n_classes - 1));
    if (!pieces)
        return ParakeetError(pieces.error());
    w.tokens(std::move(pieces->pieces), std::move(pieces->types), std::move(pieces->scores));
    const std::string p = "stt.parakeet.";
    w.string(p + "head_kind", head);
    if (auto ok = write_encoder_keys(w, *config_file, enc, p + "encoder."); !ok)
        return ParakeetError(ok.error());
    w.boolean(p + "encoder.use_bias", k.boolean_or(enc, "attention_bias", true));
    w.boolean(p + "encoder.xscaling", k.boolean_or(enc, "scale_input", true));
    if (auto ok = streaming_keys(k, config, enc, streaming, options.buffered); !ok)
        return ParakeetError(ok.error());
    if (head != "ctc") {
        const int64_t hidden = k.integer(config, "decoder_hidden_size");
        std::vector<int64_t> durations;
        if (head == "tdt") {
            auto list = int_list_member(*config_file, config, "durations");
            if (!list)
                return ParakeetError(list.error());
            durations = list->value_or(std::vector<int64_t>{});
        }
        k.u32(p + "predictor.hidden", hidden);
        k.u32(p + "predictor.n_layers", k.integer(config, "num_decoder_layers"));
        k.u32(p + "predictor.vocab", n_classes);
        k.u32(p + "joint.hidden", hidden);
        // One extra joint output per duration. For an rnnt head the list is empty and this is 0.
        k.u32(p + "joint.num_extra_outputs", static_cast<int64_t>(durations.size()));
        w.string(p + "joint.activation", k.text_or(config, "hidden_act", "relu"));
        if (head == "tdt") {
            k.i32_array(p + "tdt.durations", durations);
            k.u32(p + "tdt.max_symbols", k.integer_or(config, "max_symbols_per_step", 10));
        }
    }
    // The streaming class takes its log-mel features as they come.
    if (auto ok = write_mel_frontend_keys(w, k.integer(enc, "num_mel_bins"), front,
                                          streaming ? "none" : "per_feature");
        !ok)
        return ParakeetError(ok.error());
    // Past this point has_vad implies that vad holds a value, which the loop over the settings
    // depends on.
    if (has_vad != vad.has_value())
        return ParakeetError("a VAD head needs both its tensors and its settings");
    if (has_vad) {
        const auto & ctx = vad_ctx_shape;
        const auto & proj = vad_proj_shape;
        // A Conv1d weight has the shape [out, in, kernel], so the hidden width is the first entry
        // and the kernel the last.
        if (ctx.size() != 3)
            return ParakeetError("the VAD context convolution must be a Conv1d weight");
        const int64_t hidden = ctx[0], kernel = ctx[2];
        // proj is compared with its added kernel dimension, so [hidden, d_model, 1] is expected.
        // An odd kernel has a centre and reaches equally far both ways: 9 covers 4 frames on each
        // side.
        if (proj != std::vector<int64_t>{hidden, k.integer(enc, "hidden_size"), 1} || kernel % 2 != 1)
            return ParakeetError("the VAD head must map d_model to its hidden width with an odd context kernel");
        k.u32(p + "vad.hidden", hidden);
        k.u32(p + "vad.context_kernel", kernel);
        w.string(p + "vad.activation", "silu");
        // The first three settings are the head's, the others the segmenter's.
        for (size_t i = 0; i < std::size(vad_defaults); ++i) {
            const char * key = vad_defaults[i].first;
            w.f32(p + (i < 3 ? "vad." : "segmenter.") + key, static_cast<float>(vad->settings[key]));
        }
    }
    if (!k.error.empty())
        return ParakeetError(k.error);
    // Shapes and order are final here. Each source is moved into the builder, which leaves planned
    // unfit for further use.
    for (auto & t : planned) {
        const TensorKind kind = parakeet_kind_of(t.name, t.shape.size());
        if (auto ok = w.tensor(t.name, t.shape, kind, std::move(t.source)); !ok)
            return ParakeetError(ok.error());
    }
    return w;
}

// Gathers the parts of a transformers folder for build_from. The names are already in the form its
// rules expect, so each tensor is listed under its own name and index.
std::expected<GgufBuilder, std::string> build_parakeet(const std::filesystem::path & dir, FileType file_type,
                                                       const ParakeetOptions & options) {
    auto config = read_json_file(dir / "config.json");
    if (!config)
        return ParakeetError(config.error());
    auto opened = open_safetensors_in(dir);
    if (!opened)
        return ParakeetError(opened.error());
    auto front = parakeet_read_frontend(dir);
    if (!front)
        return ParakeetError(front.error());
    SharedCheckpoint model = std::move(*opened);
    std::vector<std::pair<std::string, size_t>> tensors;
    for (size_t i = 0; i < model->tensors().size(); ++i)
        tensors.emplace_back(model->tensors()[i].name, i);
    // The empty last field makes build_from take the variant from the config's _name_or_path.
    return build_from({std::move(*config), model, std::move(tensors),
                       [dir](size_t count) { return read_pieces(dir, count); }, *front, ""},
                      file_type, options);
}

std::expected<GgufBuilder, std::string> build_parakeet(const std::filesystem::path & source_dir,
                                                       FileType file_type) {
    // NVIDIA publishes most Parakeet models as a .nemo archive alone.
    std::error_code ec;
    // A config.json decides for the transformers layout even if an archive lies beside it. If the
    // folder can't be listed, the loop is empty and the call below reports what it can't read.
    if (!std::filesystem::exists(source_dir / "config.json", ec))
        for (const auto & entry : std::filesystem::directory_iterator(source_dir, ec))
            if (entry.path().extension() == ".nemo")
                return build_parakeet_nemo(source_dir, file_type);
    return build_parakeet(source_dir, file_type, {});
}

// Brings an archive into the form build_from takes. The pieces are read before the config is
// translated because their number sets the vocabulary size and the blank id. No options are passed
// on, so neither a VAD head nor buffered menus apply on this path.
std::expected<GgufBuilder, std::string> build_parakeet_nemo(const std::filesystem::path & source_dir,
                                                            FileType file_type) {
    auto nemo = open_nemo_source(source_dir);
    if (!nemo)
        return ParakeetError(nemo.error());
    auto pieces = sentencepiece_pieces(nemo->archive);
    if (!pieces)
        return ParakeetError(pieces.error());
    auto translated = config_from_nemo(nemo->config, pieces->pieces.size());
    if (!translated)
        return ParakeetError(translated.error());
    std::vector<std::string> names;
    for (const auto & t : nemo->weights->tensors())
        names.push_back(t.name);
    auto renamed = rename_all(nemo_names(), names);
    if (!renamed)
        return ParakeetError(renamed.error());
    std::vector<std::pair<std::string, size_t>> tensors;
    // Pairs the new name with the index found under the original one, as the checkpoint itself
    // still goes by its old names.
    for (const Renamed & r : *renamed)
        tensors.emplace_back(r.target, *nemo->weights->find(r.source));
    // The vocabulary size comes from the pieces, so the counts agree.
    return build_from(
        {JsonFile{"model_config.yaml", std::move(translated->first)}, nemo->weights, std::move(tensors),
         [pieces = std::move(*pieces)](size_t) -> std::expected<Pieces, std::string> { return pieces; },
         translated->second, nemo->path.stem().string()},
        file_type, {});
}

} // namespace sonvera::model_convert
