// Canary: NeMo EncDecMultiTaskModel archives (.nemo) to our file: the FastConformer encoder, the projection
// to the decoder's width where they differ, the pre-norm transformer decoder with its tied head, and the
// vocabulary of the archive's SentencePiece model or of its aggregate tokenizer (one model per language,
// joined in the config's order).

#include "model_convert/families/canary.h"

#include "model_convert/families/nemo_source.h"
#include "model_convert/families/parakeet.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/spm_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace sonvera::model_convert {
namespace {

using Error = std::unexpected<std::string>;

// The aggregate tokenizer's table of the prompt's special pieces; not a language.
constexpr std::string_view special_table = "spl_tokens";

// The prompt's special tokens; their pieces are "<|name|>" unless spelt otherwise.
const std::pair<const char *, const char *> special_tokens[] = {
    {"startoftranscript", nullptr},
    {"endoftext", nullptr},
    {"pad", "<pad>"},
    {"startofcontext", nullptr},
    {"nospeech", nullptr},
    {"pnc", nullptr},
    {"nopnc", nullptr},
    {"itn", nullptr},
    {"noitn", nullptr},
    {"timestamp", nullptr},
    {"notimestamp", nullptr},
    {"diarize", nullptr},
    {"nodiarize", nullptr},
    {"spkchange", nullptr},
    {"audioseparator", nullptr},
    {"transcribe", nullptr},
    {"translate", nullptr},
};

const std::string positions_name = "transf_decoder._embedding.position_embedding.pos_enc";

// Source-to-target tensor names, built once on the first call and shared afterwards. texts is a
// flat list, source name then target name, and must be initialised before map, whose initialiser
// walks it in pairs.
const NameMap & canary_names() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        add_fastconformer_rules(t);
        auto add = [&](std::string src, std::string dst) {
            t.push_back(std::move(src));
            t.push_back(std::move(dst));
        };
        const std::string d = "transf_decoder._decoder.layers.{i}.";
        for (auto leaf : {"weight", "bias"}) {
            add(fmt::format("encoder_decoder_proj.{}", leaf), fmt::format("enc.proj.{}", leaf));
            add(fmt::format("transf_decoder._embedding.layer_norm.{}", leaf),
                fmt::format("dec.embed.norm.{}", leaf));
            add(fmt::format("transf_decoder._decoder.final_layer_norm.{}", leaf),
                fmt::format("dec.norm.{}", leaf));
            // The weight is optional in the archive: without it, build_canary writes the embedding
            // under this target name.
            add(fmt::format("log_softmax.mlp.layer0.{}", leaf), fmt::format("dec.head.{}", leaf));
            const std::pair<const char *, const char *> layer[] = {
                {"layer_norm_1", "norm1"},
                {"layer_norm_2", "norm2"},
                {"layer_norm_3", "norm3"},
                {"third_sub_layer.dense_in", "ffn.up"},
                {"third_sub_layer.dense_out", "ffn.down"},
                {"first_sub_layer.query_net", "self_attn.q"},
                {"first_sub_layer.key_net", "self_attn.k"},
                {"first_sub_layer.value_net", "self_attn.v"},
                {"first_sub_layer.out_projection", "self_attn.o"},
                {"second_sub_layer.query_net", "cross_attn.q"},
                {"second_sub_layer.key_net", "cross_attn.k"},
                {"second_sub_layer.value_net", "cross_attn.v"},
                {"second_sub_layer.out_projection", "cross_attn.o"},
            };
            // Doubled braces leave a literal {i} in the target: first_sub_layer.query_net with
            // leaf weight becomes dec.layer.{i}.self_attn.q.weight.
            for (auto [src, dst] : layer)
                add(fmt::format("{}{}.{}", d, src, leaf), fmt::format("dec.layer.{{i}}.{}.{}", dst, leaf));
        }
        add("transf_decoder._embedding.token_embedding.weight", "dec.embed.token.weight");
        return t;
    }();
    static const NameMap map = [] {
        std::vector<NameRule> rules;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rules.push_back({texts[i], texts[i + 1]});
        // The preprocessor's tables and the encoder's sinusoid table are not written; the decoder's
        // position table is taken apart.
        return NameMap(std::move(rules), {"preprocessor.featurizer.window", "preprocessor.featurizer.fb",
                                          "encoder.pos_enc.pe", fastconformer_ignored, positions_name});
    }();
    return map;
}

// The rows the vocabulary fills; NeMo rounds the embedding and the head up to a multiple of 8 rows.
bool vocabulary_rows(std::string_view name) {
    // Takes target names, not source names. Dimension 0 of these tensors counts vocabulary rows,
    // which build_canary cuts to the number of pieces.
    return name == "dec.embed.token.weight" || name == "dec.head.weight" || name == "dec.head.bias";
}

// Sorts a tensor by target name and rank. The rank test comes first, so a one-dimensional
// convolution bias is a vector; the position biases are vectors whatever their rank.
TensorKind kind_of(std::string_view name, size_t dims) {
    if (dims < 2 || name.ends_with("pos_bias_u") || name.ends_with("pos_bias_v"))
        return TensorKind::vector;
    if (name.starts_with("enc.pre_encode.conv.") || name.find(".conv.point") != std::string_view::npos ||
        name.find(".conv.depthwise") != std::string_view::npos)
        return TensorKind::conv;
    return TensorKind::matrix;
}

// A missing or non-object section reads as an empty object, so nested lookups need no null checks
// and the readers' defaults apply. The fallback is static because a reference to it is returned.
const json::Value & section(const json::Value & object, std::string_view key) {
    static const json::Value empty = json::Value::object();
    const json::Value * v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

struct Table {
    std::string code; // empty for a single vocabulary
    std::string member;
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The archive's SentencePiece models, in the aggregate's order.
std::expected<std::vector<Table>, std::string> tokenizer_tables(const JsonFile & file) {
    const json::Value & tok = section(file.root, "tokenizer");
    auto kind = string_member_or(file, tok, "type", "");
    if (!kind)
        return Error(kind.error());
    // Used for the aggregate's entries, where a missing path is an error; the single tokenizer
    // below falls back to tokenizer.model instead.
    auto model_path = [&](const json::Value & object) -> std::expected<std::string, std::string> {
        auto path = string_member_or(file, object, "model_path", "");
        if (!path)
            return Error(path.error());
        if (path->empty())
            return Error("tokenizer model_path is not a path");
        return nemo_member_name(*path);
    };
    if (lowered(*kind) == "bpe") {
        auto path = string_member_or(file, tok, "model_path", "tokenizer.model");
        if (!path)
            return Error(path.error());
        return std::vector<Table>{{"", nemo_member_name(*path)}};
    }
    if (lowered(*kind) != "agg")
        return Error(fmt::format(
            "tokenizer type {:?}: only SentencePiece (bpe) and aggregate (agg) are supported", *kind));
    const json::Value & langs = section(tok, "langs");
    if (langs.as_object().empty())
        return Error("the aggregate tokenizer lists no languages");
    std::vector<Table> tables;
    for (const auto & m : langs.as_object()) {
        auto sub_kind = m.value.is_object() ? string_member_or(file, m.value, "type", "")
                                            : std::expected<std::string, std::string>("");
        if (!sub_kind)
            return Error(sub_kind.error());
        if (lowered(*sub_kind) != "bpe")
            return Error(fmt::format("tokenizer {:?} is not a SentencePiece (bpe) model", m.name));
        auto path = model_path(m.value);
        if (!path)
            return Error(path.error());
        // Table order fixes the token ids: read_vocabulary appends the pieces in this order, so
        // reordering would shift them against the embedding's rows.
        tables.push_back({m.name, std::move(*path)});
    }
    return tables;
}

// pieces, types and scores run in parallel and their index is the token id. codes, offsets and
// sizes run in parallel per table and stay empty for a single vocabulary.
struct Vocabulary {
    std::vector<std::string> pieces;
    std::vector<int32_t> types;
    std::vector<float> scores;
    std::vector<std::string> codes; // per table, when the vocabulary is joined
    std::vector<int32_t> offsets, sizes;

    // Linear search for the first match, so a piece present in several joined tables gives the id
    // from the earliest one; -1 when absent.
    int64_t find(std::string_view piece) const {
        auto it = std::find(pieces.begin(), pieces.end(), piece);
        return it == pieces.end() ? -1 : it - pieces.begin();
    }
};

// Matches the last path component, so ./model/tokenizer.model answers to tokenizer.model; with
// several such members the first wins. The pointer refers into archive.members.
const TarMember * member_named(const NemoArchive & archive, std::string_view name) {
    for (const auto & m : archive.members) {
        std::string_view base = m.name;
        if (auto slash = base.rfind('/'); slash != std::string_view::npos)
            base.remove_prefix(slash + 1);
        if (base == name)
            return &m;
    }
    return nullptr;
}

// Joins the tables into one id space. With tables of 1000 and 800 pieces the offsets are 0 and
// 1000, the sizes 1000 and 800, and piece 5 of the second table gets id 1005.
std::expected<Vocabulary, std::string> read_vocabulary(const NemoArchive & archive,
                                                       const std::vector<Table> & tables) {
    Vocabulary v;
    for (const Table & table : tables) {
        if (!member_named(archive, table.member))
            return Error(fmt::format("the archive has no {}", table.member));
        auto bytes = read_member_text(archive, table.member);
        if (!bytes)
            return Error(bytes.error());
        auto model = read_sentencepiece_model(std::as_bytes(std::span(*bytes)));
        if (!model)
            return Error(fmt::format("{}: {}", table.member, model.error()));
        // Recorded before the pieces are appended, since the offset is the count gathered so far.
        if (!table.code.empty()) {
            v.codes.push_back(table.code);
            v.offsets.push_back(static_cast<int32_t>(v.pieces.size()));
            v.sizes.push_back(static_cast<int32_t>(model->size()));
        }
        for (const SentencePiece & p : *model) {
            // The prompt's special tokens are user-defined pieces in SentencePiece; ours are control
            // tokens, which decoding hides and a prefix cannot smuggle in.
            const bool special = p.piece == "<pad>" || (p.piece.size() >= 4 && p.piece.starts_with("<|") &&
                                                        p.piece.ends_with("|>"));
            // Unknown is tested first and stays 2 whatever its spelling; control and special
            // pieces are 3, everything else 1. The length test of 4 keeps out <|>, whose three
            // characters satisfy both the prefix and the suffix test.
            v.types.push_back(p.type == PieceType::unknown              ? 2
                              : p.type == PieceType::control || special ? 3
                                                                        : 1);
            v.pieces.push_back(p.piece);
            v.scores.push_back(p.score);
        }
        // Tested after each table, which also keeps the offset of a following table at or below
        // 16777216, well inside int32_t.
        if (v.pieces.size() > (1u << 24))
            return Error("the tokenizer holds more pieces than a model file allows");
    }
    return v;
}

// A tensor to write. shape may have fewer rows than the source tensor at index, and two entries
// share an index when the head is tied.
struct Planned {
    std::string name;
    std::vector<int64_t> shape;
    size_t index;
};

} // namespace

// Refuses unsupported configurations first, then matches vocabulary and tensor shapes, and only
// then fills the builder with keys followed by tensors. An error at any step drops the builder, so
// no partial result reaches the caller.
std::expected<GgufBuilder, std::string> build_canary(const std::filesystem::path & source_dir,
                                                     FileType file_type) {
    auto nemo = open_nemo_source(source_dir);
    if (!nemo)
        return Error(nemo.error());
    const JsonFile & file = nemo->config;
    const json::Value & cfg = file.root;
    // Reads through c record a failure in c.error instead of returning it, so the values may be
    // used only after the error test that follows them.
    ConfigReader c{file, {}};

    if (c.integer_or(section(cfg, "transf_encoder"), "num_layers", 0) > 0)
        return Error("a transformer encoder between the encoder and the decoder is not supported");
    // The FastConformer's translation is Parakeet's (the vocabulary size does not matter here).
    auto translated = config_from_nemo(file, 1);
    if (!translated)
        return Error(translated.error());
    // Wraps the translated encoder section as a file of its own, in the form the shared Parakeet
    // checks take. The dereference depends on a successful translation containing encoder_config.
    const JsonFile enc_file{"model_config.yaml", *member(translated->first, "encoder_config")};
    const json::Value & enc = enc_file.root;
    const MelFrontend front = translated->second;
    // Separate from c, so errors in encoder settings gather in e.error, which is tested once,
    // after the last read through e.
    ConfigReader e{enc_file, {}};
    if (auto ok = check_parakeet_encoder(enc_file, enc); !ok)
        return Error(ok.error());
    if (e.boolean_or(enc, "scale_input", false))
        return Error("the model file has no input scaling");

    const json::Value & dec = section(section(cfg, "transf_decoder"), "config_dict");
    if (c.boolean_or(dec, "learn_positional_encodings", false))
        return Error("learnt decoder positions are not supported");
    // The default is false, so a configuration that does not state pre_ln is refused as well.
    if (!c.boolean_or(dec, "pre_ln", false))
        return Error("only a pre-norm decoder is supported");
    if (c.integer_or(section(cfg, "head"), "num_layers", 1) != 1)
        return Error("only a one-layer output head is supported");
    const int64_t hidden = c.integer(dec, "hidden_size");
    const int64_t heads = c.integer(dec, "num_attention_heads");
    const int64_t dec_layers = c.integer(dec, "num_layers");
    const int64_t inner = c.integer(dec, "inner_size");
    const int64_t max_position = c.integer_or(dec, "max_sequence_length", 512);
    const std::string activation = c.text_or(dec, "hidden_act", "relu");
    if (!c.error.empty())
        return Error(c.error);
    // The first test guards the division. The second asks for no remainder: 1024 over 8 gives 128
    // * 8 = 1024 and passes, 1024 over 6 gives 170 * 6 = 1020 and fails.
    if (heads < 1 || (hidden / heads) * heads != hidden)
        return Error(fmt::format("the decoder width {} does not split into {} heads", hidden, heads));
    if (activation != "relu" && activation != "silu" && activation != "swish")
        return Error(fmt::format("decoder activation {:?} is not relu, silu or swish", activation));

    auto tables = tokenizer_tables(file);
    if (!tables)
        return Error(tables.error());
    const std::string prompt_format = c.text_or(cfg, "prompt_format", "canary");
    if (!c.error.empty())
        return Error(c.error);
    auto vocab = read_vocabulary(nemo->archive, *tables);
    if (!vocab)
        return Error(vocab.error());
    const int64_t n_pieces = static_cast<int64_t>(vocab->pieces.size());

    const CheckpointReader & weights = *nemo->weights;
    // canary_names ignores this tensor, so renaming would not notice its absence; it is looked up
    // here and written last.
    const std::optional<size_t> positions = weights.find(positions_name);
    if (!positions)
        return Error(fmt::format("source lacks tensors: {}", positions_name));
    auto renamed = rename_all(canary_names(), tensor_names(weights));
    if (!renamed)
        return Error(renamed.error());
    std::vector<Planned> planned;
    for (const Renamed & r : *renamed) {
        const size_t index = *weights.find(r.source);
        std::vector<int64_t> shape = weights.tensors()[index].shape;
        // Rows beyond the vocabulary are padding and are cut: 1021 pieces against a 1024 x 1024
        // embedding plan a 1021 x 1024 tensor. Fewer rows than pieces would leave ids without an
        // embedding, so that is an error.
        if (vocabulary_rows(r.target)) {
            if (shape.empty() || shape[0] < n_pieces)
                return Error(fmt::format("{} has {} rows, the vocabulary {} pieces", r.source,
                                         shape.empty() ? 0 : shape[0], n_pieces));
            shape[0] = n_pieces;
        }
        planned.push_back({r.target, std::move(shape), index});
    }
    auto planned_named = [&](std::string_view name) -> const Planned * {
        auto it =
            std::find_if(planned.begin(), planned.end(), [&](const Planned & p) { return p.name == name; });
        return it == planned.end() ? nullptr : &*it;
    };
    if (!planned_named("dec.head.weight")) { // tied to the embedding
        const Planned * embedding = planned_named("dec.embed.token.weight");
        if (!embedding)
            return Error("source lacks tensors: transf_decoder._embedding.token_embedding.weight");
        // The new entry copies shape and index before the vector can reallocate, so embedding is
        // still valid while it is read, but not afterwards. The shape is already cut to the
        // vocabulary.
        planned.push_back({"dec.head.weight", embedding->shape, embedding->index});
    }
    const std::vector<int64_t> & table_shape = weights.tensors()[*positions].shape;
    // An exact match, unlike the vocabulary tensors: the table is written whole, and max_position
    // and hidden are written as its sizes.
    if (table_shape != std::vector<int64_t>{max_position, hidden})
        return Error(fmt::format("the position table is ({}), the decoder needs ({}, {})",
                                 fmt::join(table_shape, ", "), max_position, hidden));
    const bool proj = planned_named("enc.proj.weight") != nullptr;
    // Differing widths need the projection; with equal widths it is optional and still written
    // when the archive has it.
    if (e.integer(enc, "hidden_size") != hidden && !proj)
        return Error("encoder and decoder widths differ and the state has no encoder_decoder_proj");
    if (prompt_format != "canary" && prompt_format != "canary2")
        return Error(fmt::format("prompt format {:?} is not canary or canary2", prompt_format));

    GgufBuilder w(file_type);
    w.string("general.architecture", "canary");
    w.string("stt.variant", nemo->path.stem().string());
    const bool single = vocab->codes.empty();
    auto bos = vocab->find("<|startoftranscript|>"), eos = vocab->find("<|endoftext|>"),
         pad = vocab->find("<pad>");
    // Fallback ids for a vocabulary without these spellings; the defaults table below reuses them.
    bos = bos >= 0 ? bos : 4;
    eos = eos >= 0 ? eos : 3;
    pad = pad >= 0 ? pad : 2;
    w.tokens(vocab->pieces, vocab->types, vocab->scores);
    w.i32("tokenizer.ggml.bos_token_id", static_cast<int32_t>(bos));
    w.i32("tokenizer.ggml.eos_token_id", static_cast<int32_t>(eos));
    w.i32("tokenizer.ggml.padding_token_id", static_cast<int32_t>(pad));
    const std::string p = "stt.canary.";
    auto sizes = write_encoder_keys(w, enc_file, enc, p + "encoder.");
    if (!sizes)
        return Error(sizes.error());
    w.boolean(p + "encoder.use_bias", e.boolean_or(enc, "attention_bias", true));
    // vocab_size is the piece count, the same number the embedding and head rows were cut to, not
    // the padded row count in the archive.
    sizes = set_sizes(w, {
                             {p + "decoder.n_layers", dec_layers},
                             {p + "decoder.d_model", hidden},
                             {p + "decoder.n_heads", heads},
                             {p + "decoder.d_ff", inner},
                             {p + "decoder.max_position", max_position},
                             {p + "decoder.vocab_size", n_pieces},
                         });
    if (!sizes)
        return Error(sizes.error());
    w.string(p + "decoder.activation", activation);
    // Constant because the other value was refused above, as for the learnt positions below.
    w.boolean(p + "decoder.pre_ln", true);
    w.boolean(p + "decoder.learn_positional_encodings", false);
    w.boolean(p + "decoder.encoder_decoder_proj", proj);
    w.string(p + "tokenizer.prompt_format", prompt_format);
    w.boolean(p + "tokenizer.single_sp", single);
    // The three arrays are parallel. They keep the spl_tokens table, if there is one, which
    // general.languages leaves out.
    if (!single) {
        w.string_array(p + "tokenizer.lang_codes", vocab->codes);
        w.i32_array(p + "tokenizer.lang_offsets", vocab->offsets);
        w.i32_array(p + "tokenizer.lang_sizes", vocab->sizes);
    }
    const std::pair<std::string_view, int64_t> defaults[] = {
        {"startoftranscript", bos}, {"endoftext", eos}, {"pad", pad}};
    // For example pnc looks for <|pnc|> and writes stt.canary.special.pnc_id, while pad looks for
    // <pad>. A token that is neither found nor in defaults gets no key.
    for (auto [name, spelling] : special_tokens) {
        int64_t found = vocab->find(spelling ? std::string(spelling) : fmt::format("<|{}|>", name));
        for (auto [key, value] : defaults)
            if (found < 0 && key == name)
                found = value;
        if (found >= 0)
            w.i32(fmt::format("{}special.{}_id", p, name), static_cast<int32_t>(found));
    }
    // Holds each code once, in table order; a single vocabulary has no codes and so writes no
    // languages.
    std::vector<std::string> languages;
    for (const std::string & code : vocab->codes)
        if (code != special_table && std::find(languages.begin(), languages.end(), code) == languages.end())
            languages.push_back(code);
    // A language without a <|code|> piece stays in general.languages but gets no id key; en would
    // give stt.canary.special.lang.en_id.
    for (const std::string & code : languages)
        if (const int64_t found = vocab->find(fmt::format("<|{}|>", code)); found >= 0)
            w.i32(fmt::format("{}special.lang.{}_id", p, code), static_cast<int32_t>(found));
    if (!languages.empty())
        w.string_array("general.languages", languages);
    sizes = write_mel_frontend_keys(w, e.integer(enc, "num_mel_bins"), front, "per_feature");
    if (!sizes)
        return Error(sizes.error());
    w.string("stt.frontend.pad_mode", "constant");
    // Covers the reads made through e, the last being num_mel_bins just above, before tensors are
    // added.
    if (!e.error.empty())
        return Error(e.error);

    for (const Planned & t : planned) {
        TensorSource source = read_tensor(nemo->weights, t.index);
        if (vocabulary_rows(t.name)) {
            // keep is the number of values in the cut shape; for 1021 x 1024 it is 1045504. Values
            // are stored row by row, so shortening the flat vector drops exactly the trailing
            // rows.
            size_t keep = 1;
            for (int64_t n : t.shape)
                keep *= static_cast<size_t>(n);
            source = read_tensor(nemo->weights, t.index, [keep](std::vector<float> & v) { v.resize(keep); });
        }
        if (auto ok = w.tensor(t.name, t.shape, kind_of(t.name, t.shape.size()), std::move(source)); !ok)
            return Error(ok.error());
    }
    // Written apart from the loop and as a vector, though it has two dimensions, since kind_of
    // would call it a matrix.
    if (auto ok = w.tensor("dec.embed.pos_enc", table_shape, TensorKind::vector,
                           read_tensor(nemo->weights, *positions));
        !ok)
        return Error(ok.error());
    return w;
}

} // namespace sonvera::model_convert
