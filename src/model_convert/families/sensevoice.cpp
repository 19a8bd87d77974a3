// SenseVoiceSmall as FunASR publishes it: model.pt (the state dict), config.yaml (model, encoder and front
// end), am.mvn (the features' shift and scale in Kaldi's nnet text) and the SentencePiece model whose pieces
// are the CTC classes. The SAN-M stacks keep FunASR's joined q, k and v projection; four prefix rows of
// `embed` (language, event, emotion, text normalisation) are chosen by the special keys.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/funasr_config.h"
#include "model_convert/families/sources.h"
#include "model_convert/file_reader.h"
#include "model_convert/name_map.h"
#include "model_convert/spm_model.h"
#include "model_convert/torch_checkpoint.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <optional>

namespace sonvera::model_convert {
namespace {

using SensevoiceError = std::unexpected<std::string>;

// The maker's name for the SentencePiece model; a folder without it may hold one `.bpe.model` of another name.
constexpr std::string_view pieces_file = "chn_jpn_yue_eng_ko_spectok.bpe.model";
// Row count that embed.weight must have; the highest row in special_rows, 15, is the last one that
// fits.
constexpr int64_t prefix_rows = 16;
// 64 MiB, the size limit passed when reading am.mvn and the SentencePiece model.
constexpr std::uint64_t max_side_file = 64ull << 20;

// FunASR's fixed rows of the prefix table: languages, then the two text-normalisation tags.
constexpr std::pair<std::string_view, uint32_t> special_rows[] = {
    {"lang_auto", 0}, {"lang_zh", 3},        {"lang_en", 4},  {"lang_yue", 7}, {"lang_ja", 11},
    {"lang_ko", 12},  {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15},
};

// Prefers the standard name and otherwise accepts a single candidate. With none or several it
// returns the standard path anyway, so the choice is never a guess and the caller's read works on
// the expected name.
std::filesystem::path pieces_path(const std::filesystem::path & dir) {
    if (std::filesystem::exists(dir / pieces_file))
        return dir / pieces_file;
    std::vector<std::filesystem::path> found;
    // With an error code the iterator does not throw on a folder it cannot open; the loop then
    // sees no entries and the fallback path is returned.
    std::error_code ec;
    for (const auto & entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().ends_with(".bpe.model"))
            found.push_back(entry.path());
    return found.size() == 1 ? found.front() : dir / pieces_file;
}

// Builds the map from FunASR's tensor names to ours on first use and shares it afterwards. The
// strings are a flat list of pairs, source then target, so anything added must keep that
// alternation.
const NameMap & funasr_names() {
    // The rules refer to these strings, so they are static too and are filled before the map is
    // made from them.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t{"embed.weight",    "enc.embed.weight", "ctc.ctc_lo.weight",
                                   "ctc.head.weight", "ctc.ctc_lo.bias",  "ctc.head.bias"};
        add_sanm_rules(t, "encoder.");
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

// The front end's d_input is the width against which the am.mvn vectors and the prefix table are
// checked, so both halves travel together.
struct SensevoiceGeometry {
    WavFrontend front;
    SanmEncoder enc;
};

struct Cmvn {
    std::vector<float> shift, scale;
};

// Splits on runs of blanks, so "  [ 1  2 ]" gives "[", "1", "2", "]" and a blank line gives
// nothing. The results are views into `line` and must not outlive its text.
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
    // The test is <= so that text after the last newline, even if empty, still counts as a line.
    // When no newline is left, start becomes size + 1 and the loop ends.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Optional tells a component that never appeared from one with an empty list. If a component
    // appears twice, the later one replaces the earlier.
    std::optional<std::vector<float>> shift, scale;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto items = words(lines[i]);
        if (items.empty() || (items[0] != "<AddShift>" && items[0] != "<Rescale>"))
            continue;
        // The values stand on the line after the tag. A tag on the last line gets an empty list
        // here, which the size test below turns into an error instead of a read past the end.
        auto values = i + 1 < lines.size() ? words(lines[i + 1]) : std::vector<std::string_view>{};
        // Four words are the least possible: tag, coefficient, "[" and "]". The coefficient itself
        // is not looked at. An empty list passes here and is left to the length check against
        // d_input in build_sensevoice.
        if (values.size() < 4 || values[0] != "<LearnRateCoef>" || values[2] != "[" || values.back() != "]")
            return SensevoiceError(
                fmt::format("am.mvn: {} is not followed by a <LearnRateCoef> [ ... ] line", items[0]));
        std::vector<float> parsed;
        // Numbers start at word 3 and stop before the closing bracket: "<LearnRateCoef> 0 [ 1.5 2
        // ]" has six words, and k takes 3 and 4.
        for (size_t k = 3; k + 1 < values.size(); ++k) {
            double v = 0;
            auto [p, ec] = std::from_chars(values[k].data(), values[k].data() + values[k].size(), v);
            // from_chars stops at the first character it cannot use and still reports success, so
            // the end pointer is compared as well; "1.5x" is refused rather than read as 1.5.
            if (ec != std::errc{} || p != values[k].data() + values[k].size())
                return SensevoiceError(fmt::format("am.mvn: {:?} is not a number", values[k]));
            parsed.push_back(static_cast<float>(v));
        }
        (items[0] == "<AddShift>" ? shift : scale) = std::move(parsed);
    }
    if (!shift || !scale)
        return SensevoiceError("am.mvn lacks the <AddShift> or the <Rescale> component");
    return Cmvn{std::move(*shift), std::move(*scale)};
}

// Checks the class names before reading any settings, so another model's config is refused by
// class and not by some odd value further on.
std::expected<SensevoiceGeometry, std::string> sensevoice_read_config(const JsonFile & file) {
    if (auto ok = require_classes(file, {{"model", "SenseVoiceSmall"},
                                         {"encoder", "SenseVoiceEncoderSmall"},
                                         {"frontend", "WavFrontend"}});
        !ok)
        return SensevoiceError(ok.error());
    auto enc_section = optional_config_section(file, "encoder_conf");
    auto fe_section = optional_config_section(file, "frontend_conf");
    // Both sections are fetched before either is tested; if both failed, the encoder's error is
    // the one reported.
    if (!enc_section || !fe_section)
        return SensevoiceError(enc_section ? fe_section.error() : enc_section.error());
    auto enc = read_sanm_encoder(file, **enc_section);
    if (!enc)
        return SensevoiceError(enc.error());
    auto front = read_wav_frontend(file, **fe_section);
    if (!front)
        return SensevoiceError(front.error());
    return SensevoiceGeometry{*front, *enc};
}

// Keeps the pieces in the model's order, because a piece's position is its CTC class number. Only
// the text of each piece is taken; it is moved out, as the parsed model is dropped on return.
std::expected<std::vector<std::string>, std::string> sensevoice_read_pieces(const std::filesystem::path & path) {
    auto bytes = read_text_file(path, max_side_file);
    if (!bytes)
        return SensevoiceError(bytes.error());
    auto model = read_sentencepiece_model(std::as_bytes(std::span(*bytes)));
    if (!model)
        return SensevoiceError(fmt::format("{}: {}", path.filename().string(), model.error()));
    std::vector<std::string> pieces;
    pieces.reserve(model->size());
    for (auto & p : *model)
        pieces.push_back(std::move(p.piece));
    return pieces;
}

} // namespace

// Reads and checks the config, am.mvn and the pieces before opening the checkpoint, then checks
// the tensors against them, and only then fills the builder. Any failure returns its message and
// no builder.
std::expected<GgufBuilder, std::string> build_sensevoice(const std::filesystem::path & dir,
                                                         FileType file_type) {
    auto config = read_funasr_config(dir);
    if (!config)
        return SensevoiceError(config.error());
    auto geometry = sensevoice_read_config(*config);
    if (!geometry)
        return SensevoiceError(geometry.error());
    const WavFrontend & f = geometry->front;
    const SanmEncoder & g = geometry->enc;
    auto mvn_text = read_text_file(dir / "am.mvn", max_side_file);
    if (!mvn_text)
        return SensevoiceError(mvn_text.error());
    auto cmvn = read_am_mvn(*mvn_text);
    if (!cmvn)
        return SensevoiceError(cmvn.error());
    // Both vectors are later declared as tensors of d_input values, so their lengths must match it
    // exactly.
    if (cmvn->shift.size() != f.d_input || cmvn->scale.size() != f.d_input)
        return SensevoiceError(fmt::format("am.mvn holds {} shifts and {} scales for {} features", cmvn->shift.size(),
                                 cmvn->scale.size(), f.d_input));
    auto pieces = sensevoice_read_pieces(pieces_path(dir));
    if (!pieces)
        return SensevoiceError(pieces.error());

    auto checkpoint = open_funasr_checkpoint(dir / "model.pt", funasr_names(), g);
    if (!checkpoint)
        return SensevoiceError(checkpoint.error());
    const SharedCheckpoint & model = checkpoint->model;
    auto & index_of = checkpoint->index_of;
    // Names that must be present. This has to be settled before `shape` is used below, since that
    // lookup does not test whether a name exists.
    std::vector<std::string> required;
    for (const auto & layer : checkpoint->layers)
        required.push_back(layer + ".attn.qkv.weight");
    required.insert(required.end(), {"enc.embed.weight", "ctc.head.weight", "ctc.head.bias",
                                     "enc.after_norm.weight", "enc.tp_norm.weight"});
    for (const auto & layer : checkpoint->layers)
        required.push_back(layer + ".attn.fsmn.weight");
    if (auto ok = require_ours(*checkpoint, required); !ok)
        return SensevoiceError(ok.error());
    auto shape = [&](const std::string & name) { return model->tensors()[index_of[name]].shape; };
    // The table has one row per prefix and the width of the encoder's input: with d_input 560 it
    // must be (16, 560).
    if (shape("enc.embed.weight") != std::vector<int64_t>{prefix_rows, f.d_input})
        return SensevoiceError(fmt::format("embed.weight is ({}), expected ({}, {})",
                                 fmt::join(shape("enc.embed.weight"), ", "), prefix_rows, f.d_input));
    // The first dimension is the number of classes. It must equal the number of pieces, or class
    // numbers would point at wrong or absent text. A tensor without dimensions is reported as 0
    // classes.
    const auto head = shape("ctc.head.weight");
    if (head.empty() || head[0] != static_cast<int64_t>(pieces->size()))
        return SensevoiceError(
            fmt::format("CTC head has {} classes for {} pieces", head.empty() ? 0 : head[0], pieces->size()));

    std::vector<PlannedTensor> planned = plan_tensors(*checkpoint, {"enc.embed.weight"});
    planned.push_back({"frontend.cmvn.shift", {f.d_input}, TensorKind::vector, computed(cmvn->shift)});
    planned.push_back({"frontend.cmvn.scale", {f.d_input}, TensorKind::vector, computed(cmvn->scale)});
    // The two cmvn tensors were appended at the end; sorting puts them in their place by name, so
    // the written order does not depend on how the plan was put together.
    std::sort(planned.begin(), planned.end(),
              [](const PlannedTensor & a, const PlannedTensor & b) { return a.name < b.name; });

    GgufBuilder w(file_type);
    w.string("general.architecture", "sensevoice");
    const std::string e = "stt.sensevoice.encoder.";
    // Each key gets the encoder prefix, as in "stt.sensevoice.encoder.n_blocks". d_input is the
    // one value here taken from the front end instead of the encoder settings.
    for (auto [key, value] : {std::pair{"n_blocks", g.n_blocks}, std::pair{"tp_blocks", g.tp_blocks},
                              std::pair{"d_model", g.d_model}, std::pair{"n_heads", g.n_heads},
                              std::pair{"d_ff", g.d_ff}, std::pair{"kernel_size", g.kernel_size},
                              std::pair{"d_input", f.d_input}, std::pair{"sanm_shift", g.sanm_shift}})
        w.u32(e + key, value);
    w.string(e + "attention_type", "sanm");
    w.boolean(e + "normalize_before", true);
    // Stores the row numbers under names, for example "stt.sensevoice.special.lang_zh" = 3, so a
    // reader of the file needs no table of its own.
    for (auto [key, row] : special_rows)
        w.u32(fmt::format("stt.sensevoice.special.{}", key), row);
    write_wav_frontend(w, f, "per_feature");
    // One type per piece in the same order: a piece such as "<|zh|>" gets 3, any other 1. This
    // must come before the tokens call, which moves the pieces away.
    std::vector<int32_t> types;
    for (const auto & p : *pieces)
        types.push_back(p.starts_with("<|") && p.ends_with("|>") ? 3 : 1);
    w.tokens(std::move(*pieces), std::move(types));
    // Shape and source are moved out of the plan, so `planned` cannot be used again after this
    // loop. The first tensor the builder refuses ends the conversion with its error.
    for (auto & t : planned)
        if (auto ok = w.tensor(t.name, std::move(t.shape), t.kind, std::move(t.source)); !ok)
            return SensevoiceError(ok.error());
    return w;
}

} // namespace sonvera::model_convert
