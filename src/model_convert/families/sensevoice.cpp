// SenseVoiceSmall as FunASR publishes it: model.pt (the state dict), config.yaml (model, encoder and front
// end), am.mvn (the features' shift and scale in Kaldi's nnet text) and the SentencePiece model whose pieces
// are the CTC classes. The SAN-M stacks keep FunASR's joined q, k and v projection; four prefix rows of
// `embed` (language, event, emotion, text normalisation) are chosen by the special keys.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/sources.h"
#include "model_convert/file_reader.h"
#include "model_convert/name_map.h"
#include "model_convert/spm_model.h"
#include "model_convert/torch_checkpoint.h"
#include "model_convert/yaml_subset.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <optional>
#include <set>

namespace sonvera::model_convert {
namespace {

using Error = std::unexpected<std::string>;

constexpr std::string_view pieces_file = "chn_jpn_yue_eng_ko_spectok.bpe.model";
constexpr int64_t prefix_rows = 16;
constexpr std::uint64_t max_side_file = 64ull << 20;

// FunASR's fixed rows of the prefix table: languages, then the two text-normalisation tags.
constexpr std::pair<std::string_view, uint32_t> special_rows[] = {
    {"lang_auto", 0}, {"lang_zh", 3},        {"lang_en", 4},  {"lang_yue", 7}, {"lang_ja", 11},
    {"lang_ko", 12},  {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15},
};

const NameMap & funasr_names() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t{"embed.weight",    "enc.embed.weight", "ctc.ctc_lo.weight",
                                   "ctc.head.weight", "ctc.ctc_lo.bias",  "ctc.head.bias"};
        const std::pair<const char *, const char *> layer[] = {
            {"norm1", "norm_attn"},
            {"norm2", "norm_ffn"},
            {"self_attn.linear_out", "attn.out"},
            {"self_attn.linear_q_k_v", "attn.qkv"},
            {"feed_forward.w_1", "ffn.fc1"},
            {"feed_forward.w_2", "ffn.fc2"},
        };
        for (const char * stack : {"encoders0", "encoders", "tp_encoders"}) {
            for (auto [src, dst] : layer)
                for (const char * leaf : {"weight", "bias"}) {
                    t.push_back(fmt::format("encoder.{}.{{i}}.{}.{}", stack, src, leaf));
                    t.push_back(fmt::format("enc.{}.{{i}}.{}.{}", stack, dst, leaf));
                }
            t.push_back(fmt::format("encoder.{}.{{i}}.self_attn.fsmn_block.weight", stack));
            t.push_back(fmt::format("enc.{}.{{i}}.attn.fsmn.weight", stack));
        }
        for (const char * norm : {"after_norm", "tp_norm"})
            for (const char * leaf : {"weight", "bias"}) {
                t.push_back(fmt::format("encoder.{}.{}", norm, leaf));
                t.push_back(fmt::format("enc.{}.{}", norm, leaf));
            }
        return t;
    }();
    static const NameMap map = [] {
        std::vector<NameRule> rules;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rules.push_back({texts[i], texts[i + 1]});
        return NameMap(std::move(rules));
    }();
    return map;
}

struct Geometry {
    uint32_t num_mels, lfr_m, lfr_n, sample_rate, win_length, hop_length;
    uint32_t d_model, n_heads, d_ff, n_blocks, tp_blocks, kernel_size, sanm_shift, d_input;
};

struct Cmvn {
    std::vector<float> shift, scale;
};

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && space(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !space(line[i]))
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Values are read as float64 and rounded to float32, as the Python converter does.
std::expected<Cmvn, std::string> read_am_mvn(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::optional<std::vector<float>> shift, scale;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto items = words(lines[i]);
        if (items.empty() || (items[0] != "<AddShift>" && items[0] != "<Rescale>"))
            continue;
        auto values = i + 1 < lines.size() ? words(lines[i + 1]) : std::vector<std::string_view>{};
        if (values.size() < 4 || values[0] != "<LearnRateCoef>" || values[2] != "[" || values.back() != "]")
            return Error(
                fmt::format("am.mvn: {} is not followed by a <LearnRateCoef> [ ... ] line", items[0]));
        std::vector<float> parsed;
        for (size_t k = 3; k + 1 < values.size(); ++k) {
            double v = 0;
            auto [p, ec] = std::from_chars(values[k].data(), values[k].data() + values[k].size(), v);
            if (ec != std::errc{} || p != values[k].data() + values[k].size())
                return Error(fmt::format("am.mvn: {:?} is not a number", values[k]));
            parsed.push_back(static_cast<float>(v));
        }
        (items[0] == "<AddShift>" ? shift : scale) = std::move(parsed);
    }
    if (!shift || !scale)
        return Error("am.mvn lacks the <AddShift> or the <Rescale> component");
    return Cmvn{std::move(*shift), std::move(*scale)};
}

std::expected<Geometry, std::string> read_config(const JsonFile & file) {
    const json::Value & cfg = file.root;
    for (auto [key, name] :
         {std::pair{"model", "SenseVoiceSmall"}, std::pair{"encoder", "SenseVoiceEncoderSmall"},
          std::pair{"frontend", "WavFrontend"}}) {
        auto v = string_member_or(file, cfg, key, "");
        if (!v)
            return Error(v.error());
        if (*v != name)
            return Error(fmt::format("config.yaml: {} is {:?}; only {} is supported", key, *v, name));
    }
    static const json::Value empty = json::Value::object();
    auto section = [&](std::string_view key) -> std::expected<const json::Value *, std::string> {
        const json::Value * v = member(cfg, key);
        if (!v)
            return &empty;
        if (!v->is_object())
            return Error(fmt::format("config.yaml: {} is not a mapping", key));
        return v;
    };
    auto enc_section = section("encoder_conf");
    auto fe_section = section("frontend_conf");
    if (!enc_section || !fe_section)
        return Error(enc_section ? fe_section.error() : enc_section.error());
    const json::Value &enc = **enc_section, &fe = **fe_section;

    std::string error;
    auto keep = [&](auto v, auto fallback) {
        if (!v && error.empty())
            error = v.error();
        return v.value_or(fallback);
    };
    if (keep(string_member_or(file, enc, "selfattention_layer_type", "sanm"), std::string()) != "sanm")
        return Error("config.yaml: only the sanm self-attention is supported");
    if (!keep(bool_member_or(file, enc, "normalize_before", true), true))
        return Error("config.yaml: only encoders that normalise before each block are supported");
    const std::string window = keep(string_member_or(file, fe, "window", "hamming"), std::string());
    if (error.empty() && window != "hamming")
        return Error(fmt::format("config.yaml: window {:?}; only hamming is supported", window));
    for (auto key : {"snip_edges", "upsacle_samples"})
        if (!keep(bool_member_or(file, fe, key, true), true))
            return Error(fmt::format("config.yaml: {} false is not supported", key));
    auto integer = [&](const json::Value & object, std::string_view key, int64_t fallback) {
        return keep(int_member_or(file, object, key, fallback), int64_t{0});
    };
    const int64_t fs = integer(fe, "fs", 16000);
    const int64_t ms[] = {integer(fe, "frame_length", 25), integer(fe, "frame_shift", 10)};
    if (!error.empty())
        return Error(error);
    if (fs <= 0 || fs > (int64_t{1} << 31) || std::any_of(std::begin(ms), std::end(ms), [&](int64_t m) {
            return m <= 0 || m > 1000000 || fs * m % 1000;
        }))
        return Error("config.yaml: the frames are not a whole number of samples");
    const std::pair<std::string_view, int64_t> sizes[] = {
        {"n_mels", integer(fe, "n_mels", 80)},
        {"lfr_m", integer(fe, "lfr_m", 1)},
        {"lfr_n", integer(fe, "lfr_n", 1)},
        {"fs", fs},
        {"frame_length", fs * ms[0] / 1000},
        {"frame_shift", fs * ms[1] / 1000},
        {"output_size", integer(enc, "output_size", 256)},
        {"attention_heads", integer(enc, "attention_heads", 4)},
        {"linear_units", integer(enc, "linear_units", 2048)},
        {"num_blocks", integer(enc, "num_blocks", 6)},
        {"tp_blocks", integer(enc, "tp_blocks", 0)},
        {"kernel_size", integer(enc, "kernel_size", 11)},
        {"sanm_shfit", integer(enc, "sanm_shfit", 0)},
    };
    if (!error.empty())
        return Error(error);
    uint32_t v[std::size(sizes)];
    for (size_t i = 0; i < std::size(sizes); ++i) {
        auto u = to_u32(sizes[i].second, fmt::format("config.yaml: {}", sizes[i].first));
        if (!u)
            return Error(u.error());
        v[i] = *u;
    }
    Geometry g{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], 0};
    auto d_input = to_u32(int64_t{g.num_mels} * g.lfr_m, "config.yaml: n_mels x lfr_m");
    if (!d_input)
        return Error(d_input.error());
    g.d_input = *d_input;
    if (member(cfg, "input_size")) {
        auto n = int_member(file, cfg, "input_size");
        if (!n)
            return Error(n.error());
        if (*n != g.d_input)
            return Error(fmt::format("config.yaml: input_size {} is not n_mels x lfr_m = {}", *n, g.d_input));
    }
    if (g.win_length > (1u << 31))
        return Error("config.yaml: frame_length is too long");
    if (g.n_blocks < 1)
        return Error("config.yaml: num_blocks must be at least 1");
    if (g.kernel_size % 2 == 0)
        return Error("the memory block's kernel must be odd");
    return g;
}

std::expected<std::vector<std::string>, std::string> read_pieces(const std::filesystem::path & path) {
    auto bytes = read_text_file(path, max_side_file);
    if (!bytes)
        return Error(bytes.error());
    auto model = read_sentencepiece_model(std::as_bytes(std::span(*bytes)));
    if (!model)
        return Error(fmt::format("{}: {}", path.filename().string(), model.error()));
    std::vector<std::string> pieces;
    pieces.reserve(model->size());
    for (auto & p : *model)
        pieces.push_back(std::move(p.piece));
    return pieces;
}

struct Planned {
    std::string name;
    std::vector<int64_t> shape;
    TensorKind kind;
    TensorSource source;
};

} // namespace

std::expected<GgufBuilder, std::string> build_sensevoice(const std::filesystem::path & dir,
                                                         FileType file_type) {
    auto config_text = read_text_file(dir / "config.yaml", max_side_file);
    if (!config_text)
        return Error(config_text.error());
    auto config_root = read_yaml_subset(*config_text);
    if (!config_root) {
        // The reader names the file NeMo keeps; this one is FunASR's.
        std::string error = config_root.error();
        if (constexpr std::string_view nemo_name = "model_config.yaml"; error.starts_with(nemo_name))
            error.replace(0, nemo_name.size(), "config.yaml");
        return Error(error);
    }
    if (!config_root->is_object())
        return Error("config.yaml does not hold a mapping");
    const JsonFile config{"config.yaml", std::move(*config_root)};
    auto geometry = read_config(config);
    if (!geometry)
        return Error(geometry.error());
    const Geometry & g = *geometry;
    auto mvn_text = read_text_file(dir / "am.mvn", max_side_file);
    if (!mvn_text)
        return Error(mvn_text.error());
    auto cmvn = read_am_mvn(*mvn_text);
    if (!cmvn)
        return Error(cmvn.error());
    if (cmvn->shift.size() != g.d_input || cmvn->scale.size() != g.d_input)
        return Error(fmt::format("am.mvn holds {} shifts and {} scales for {} features", cmvn->shift.size(),
                                 cmvn->scale.size(), g.d_input));
    auto pieces = read_pieces(dir / pieces_file);
    if (!pieces)
        return Error(pieces.error());

    auto file = FileRange::open(dir / "model.pt");
    if (!file)
        return Error(file.error());
    auto reader = TorchCheckpointReader::open(*file);
    if (!reader)
        return Error(reader.error());
    const SharedCheckpoint model = std::make_shared<const TorchCheckpointReader>(std::move(*reader));
    auto renamed = rename_all(funasr_names(), tensor_names(*model));
    if (!renamed)
        return Error(renamed.error());

    // Every layer has tensors of its own: counts past the checkpoint's are refused before the list is built.
    if (uint64_t{g.n_blocks} + g.tp_blocks > model->tensors().size())
        return Error(fmt::format("config.yaml: {} + {} layers for a checkpoint of {} tensors", g.n_blocks,
                                 g.tp_blocks, model->tensors().size()));
    std::vector<std::string> layers{"enc.encoders0.0"};
    for (uint32_t i = 0; i + 1 < g.n_blocks; ++i)
        layers.push_back(fmt::format("enc.encoders.{}", i));
    for (uint32_t i = 0; i < g.tp_blocks; ++i)
        layers.push_back(fmt::format("enc.tp_encoders.{}", i));
    const std::set<std::string> known(layers.begin(), layers.end());
    std::set<std::string> beyond;
    std::map<std::string, size_t> index_of; // our name to the checkpoint's index
    for (const Renamed & r : *renamed) {
        index_of[r.target] = *model->find(r.source);
        const size_t first = r.target.find('.'), second = r.target.find('.', first + 1);
        const std::string_view stack = std::string_view(r.target).substr(first + 1, second - first - 1);
        if (stack == "encoders0" || stack == "encoders" || stack == "tp_encoders") {
            std::string layer = r.target.substr(0, r.target.find('.', second + 1));
            if (!known.contains(layer))
                beyond.insert(std::move(layer));
        }
    }
    if (!beyond.empty())
        return Error(fmt::format("layers beyond the configuration's {} + {}: {}", g.n_blocks, g.tp_blocks,
                                 fmt::join(beyond, ", ")));
    std::vector<std::string> missing;
    auto need = [&](std::string name) {
        if (!index_of.contains(name) && missing.size() < 20)
            missing.push_back(std::move(name));
    };
    for (const auto & layer : layers)
        need(layer + ".attn.qkv.weight");
    for (auto n : {"enc.embed.weight", "ctc.head.weight", "ctc.head.bias", "enc.after_norm.weight",
                   "enc.tp_norm.weight"})
        need(n);
    for (const auto & layer : layers)
        need(layer + ".attn.fsmn.weight");
    if (!missing.empty())
        return Error(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    auto shape = [&](const std::string & name) { return model->tensors()[index_of[name]].shape; };
    if (shape("enc.embed.weight") != std::vector<int64_t>{prefix_rows, g.d_input})
        return Error(fmt::format("embed.weight is ({}), expected ({}, {})",
                                 fmt::join(shape("enc.embed.weight"), ", "), prefix_rows, g.d_input));
    const auto head = shape("ctc.head.weight");
    if (head.empty() || head[0] != static_cast<int64_t>(pieces->size()))
        return Error(
            fmt::format("CTC head has {} classes for {} pieces", head.empty() ? 0 : head[0], pieces->size()));

    std::vector<Planned> planned;
    for (const auto & [name, index] : index_of) {
        const auto & s = model->tensors()[index].shape;
        const TensorKind kind = name.ends_with("fsmn.weight")                ? TensorKind::conv
                                : s.size() < 2 || name == "enc.embed.weight" ? TensorKind::vector
                                                                             : TensorKind::matrix;
        planned.push_back({name, s, kind, read_tensor(model, index)});
    }
    planned.push_back({"frontend.cmvn.shift", {g.d_input}, TensorKind::vector, computed(cmvn->shift)});
    planned.push_back({"frontend.cmvn.scale", {g.d_input}, TensorKind::vector, computed(cmvn->scale)});
    std::sort(planned.begin(), planned.end(),
              [](const Planned & a, const Planned & b) { return a.name < b.name; });

    GgufBuilder w(file_type);
    w.string("general.architecture", "sensevoice");
    const std::string e = "stt.sensevoice.encoder.";
    for (auto [key, value] : {std::pair{"n_blocks", g.n_blocks}, std::pair{"tp_blocks", g.tp_blocks},
                              std::pair{"d_model", g.d_model}, std::pair{"n_heads", g.n_heads},
                              std::pair{"d_ff", g.d_ff}, std::pair{"kernel_size", g.kernel_size},
                              std::pair{"d_input", g.d_input}, std::pair{"sanm_shift", g.sanm_shift}})
        w.u32(e + key, value);
    w.string(e + "attention_type", "sanm");
    w.boolean(e + "normalize_before", true);
    for (auto [key, row] : special_rows)
        w.u32(fmt::format("stt.sensevoice.special.{}", key), row);
    const std::string f = "stt.frontend.";
    w.string(f + "type", "kaldi_fbank_lfr");
    w.u32(f + "num_mels", g.num_mels);
    w.u32(f + "sample_rate", g.sample_rate);
    w.u32(f + "n_fft", std::bit_ceil(g.win_length));
    w.u32(f + "win_length", g.win_length);
    w.u32(f + "hop_length", g.hop_length);
    w.string(f + "window", "hamming");
    w.string(f + "normalize", "per_feature");
    w.string(f + "fbank_style", "kaldi_htk");
    w.f32(f + "dither", 0.0f);
    w.boolean(f + "upscale_samples", true);
    w.boolean(f + "snip_edges", true);
    w.u32(f + "lfr_m", g.lfr_m);
    w.u32(f + "lfr_n", g.lfr_n);
    std::vector<int32_t> types;
    for (const auto & p : *pieces)
        types.push_back(p.starts_with("<|") && p.ends_with("|>") ? 3 : 1);
    w.tokens(std::move(*pieces), std::move(types));
    for (auto & t : planned)
        if (auto ok = w.tensor(t.name, std::move(t.shape), t.kind, std::move(t.source)); !ok)
            return Error(ok.error());
    return w;
}

} // namespace sonvera::model_convert
