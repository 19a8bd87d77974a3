// Cohere ASR: transformers CohereAsrForConditionalGeneration checkpoints (config.json, model.safetensors or
// its shards, and the processor's files) to our file: the Parakeet encoder without input scaling, the
// pre-norm decoder with biases everywhere, the head tied to the token embedding (its bias kept).

#include "model_convert/families/cohere.h"

#include "model_convert/config_json.h"
#include "model_convert/families/nemo_source.h"
#include "model_convert/families/parakeet.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/spm_model.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <utility>

namespace sonvera::model_convert {
namespace {

using CohereError = std::unexpected<std::string>;

// Source-to-target names for two spellings of the same model, NeMo's and transformers'. Both lead
// to the same targets, so code after the renaming sees one set. texts must be initialised before
// map, which walks it in source and target pairs.
const NameMap & cohere_names() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        auto add = [&](std::string src, std::string dst) {
            t.push_back(std::move(src));
            t.push_back(std::move(dst));
        };
        // save_pretrained writes the names of the original NeMo model (transformers renames them on
        // loading); the class's own names are read too.
        for (auto & [src, dst] : parakeet_encoder_rules())
            add("model." + src, dst);
        // Collected apart because each source name needs the model. prefix; the targets are taken
        // as they are.
        std::vector<std::string> nemo;
        add_fastconformer_rules(nemo);
        for (size_t i = 0; i + 1 < nemo.size(); i += 2)
            add("model." + nemo[i], nemo[i + 1]);
        const std::string d = "model.transf_decoder._decoder.layers.{i}.";
        // Norms are named after the sublayer they precede: layer_norm_2 here and
        // post_attention_layernorm below both become norm_cross.
        const std::pair<const char *, const char *> saved_layer[] = {
            {"layer_norm_1", "norm_self"},
            {"layer_norm_2", "norm_cross"},
            {"layer_norm_3", "norm_ff"},
            {"first_sub_layer.query_net", "self_attn.q"},
            {"first_sub_layer.key_net", "self_attn.k"},
            {"first_sub_layer.value_net", "self_attn.v"},
            {"first_sub_layer.out_projection", "self_attn.out"},
            {"second_sub_layer.query_net", "cross_attn.q"},
            {"second_sub_layer.key_net", "cross_attn.k"},
            {"second_sub_layer.value_net", "cross_attn.v"},
            {"second_sub_layer.out_projection", "cross_attn.out"},
            {"third_sub_layer.dense_in", "ff.dense_in"},
            {"third_sub_layer.dense_out", "ff.dense_out"},
        };
        for (auto leaf : {"weight", "bias"}) {
            // d goes in as an argument, so its {i} is untouched, while the doubled braces become
            // {i}: third_sub_layer.dense_in.weight maps to dec.blocks.{i}.ff.dense_in.weight.
            for (auto [src, dst] : saved_layer)
                add(fmt::format("{}{}.{}", d, src, leaf), fmt::format("dec.blocks.{{i}}.{}.{}", dst, leaf));
            add(fmt::format("model.encoder_decoder_proj.{}", leaf), fmt::format("enc_dec_proj.{}", leaf));
            add(fmt::format("model.transf_decoder._embedding.layer_norm.{}", leaf),
                fmt::format("dec.embed.norm.{}", leaf));
            add(fmt::format("model.transf_decoder._decoder.final_layer_norm.{}", leaf),
                fmt::format("dec.final_norm.{}", leaf));
        }
        add("model.transf_decoder._embedding.token_embedding.weight", "dec.embed.token.weight");
        add("model.transf_decoder._embedding.position_embedding.pos_enc", "dec.embed.pos_enc");
        // Only the bias has a rule; the matching weight is in the ignored list below.
        add("log_softmax.mlp.layer0.bias", "head.bias");
        add("model.decoder.proj.weight", "enc_dec_proj.weight");
        add("model.decoder.proj.bias", "enc_dec_proj.bias");
        add("model.decoder.embed_tokens.weight", "dec.embed.token.weight");
        add("model.decoder.pos_emb.weight", "dec.embed.pos_enc");
        for (auto leaf : {"weight", "bias"}) {
            add(fmt::format("model.decoder.embedding_layernorm.{}", leaf),
                fmt::format("dec.embed.norm.{}", leaf));
            add(fmt::format("model.decoder.norm.{}", leaf), fmt::format("dec.final_norm.{}", leaf));
        }
        add("proj_out.bias", "head.bias");
        const std::pair<const char *, const char *> layer[] = {
            {"input_layernorm", "norm_self"},
            {"post_attention_layernorm", "norm_cross"},
            {"final_layernorm", "norm_ff"},
            {"self_attn.q_proj", "self_attn.q"},
            {"self_attn.k_proj", "self_attn.k"},
            {"self_attn.v_proj", "self_attn.v"},
            {"self_attn.o_proj", "self_attn.out"},
            {"encoder_attn.q_proj", "cross_attn.q"},
            {"encoder_attn.k_proj", "cross_attn.k"},
            {"encoder_attn.v_proj", "cross_attn.v"},
            {"encoder_attn.o_proj", "cross_attn.out"},
            {"mlp.fc1", "ff.dense_in"},
            {"mlp.fc2", "ff.dense_out"},
        };
        for (auto [src, dst] : layer)
            for (auto leaf : {"weight", "bias"})
                add(fmt::format("model.decoder.layers.{{i}}.{}.{}", src, leaf),
                    fmt::format("dec.blocks.{{i}}.{}.{}", dst, leaf));
        return t;
    }();
    // Besides the tied weights, the ignored names are batch normalisation's step counters, which
    // inference does not use.
    static const NameMap map = [] {
        std::vector<NameRule> rules;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rules.push_back({texts[i], texts[i + 1]});
        // The tied output projection is the token embedding; it is checked to be so, not written.
        return NameMap(std::move(rules),
                       {"model.encoder.layers.{i}.conv.norm.num_batches_tracked", "proj_out.weight",
                        "model.encoder.layers.{i}.conv.batch_norm.num_batches_tracked",
                        "log_softmax.mlp.layer0.weight"});
    }();
    return map;
}

// Rank and the vector names are tested before the convolution patterns, so a one-dimensional
// convolution bias stays a vector.
TensorKind cohere_kind_of(std::string_view name, size_t dims) {
    // The position table is read as F32 whatever the weight type.
    if (dims < 2 || name == "dec.embed.pos_enc" || name.ends_with("pos_bias_u") ||
        name.ends_with("pos_bias_v"))
        return TensorKind::vector;
    if (name.starts_with("enc.pre_encode.conv.") || name.find(".conv.point") != std::string_view::npos ||
        name.find(".conv.depthwise") != std::string_view::npos)
        return TensorKind::conv;
    return TensorKind::matrix;
}

// The opening <| alone is enough; no closing |> is required.
bool special_piece(std::string_view piece) {
    return piece == "<pad>" || piece.starts_with("<|");
}

// Pieces from tokenizer.json, else from the SentencePiece tokenizer.model transformers builds its
// tokenizer from, else placeholders; control pieces and the prompt's special pieces are typed as control.
std::expected<TokenPieces, std::string> cohere_read_vocabulary(const std::filesystem::path & dir, size_t count) {
    std::error_code ec;
    // tokenizer.json wins when both files exist, and read_pieces is also given a folder with
    // neither. Only a folder with just tokenizer.model goes past this branch. With ec passed, a
    // failed existence check counts as absent.
    if (std::filesystem::exists(dir / "tokenizer.json", ec) ||
        !std::filesystem::exists(dir / "tokenizer.model", ec)) {
        auto pieces = read_pieces(dir, count);
        // The prompt's pieces are special to the processor whether or not tokenizer.json marks them.
        if (pieces)
            for (size_t i = 0; i < pieces->pieces.size(); ++i)
                if (pieces->types[i] == 1 && special_piece(pieces->pieces[i]))
                    pieces->types[i] = 3;
        return pieces;
    }
    const auto path = dir / "tokenizer.model";
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return CohereError(fmt::format("{}: {}", path.string(), ec.message()));
    // The size is limited to 67108864 bytes before a buffer of that size is allocated.
    if (size > (64u << 20))
        return CohereError(fmt::format("{} is larger than a tokenizer model can be", path.string()));
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    // Fails for a file that could not be opened as well as for one that ends before size bytes.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
        return CohereError(fmt::format("cannot read {}", path.string()));
    auto model = read_sentencepiece_model(std::as_bytes(std::span(bytes)));
    if (!model)
        return CohereError(fmt::format("tokenizer.model: {}", model.error()));
    // Token ids are piece positions and index the embedding's rows, which are written whole, so
    // the counts must agree exactly.
    if (model->size() != count)
        return CohereError(fmt::format("tokenizer.model holds {} pieces, the model {}", model->size(), count));
    TokenPieces out;
    std::vector<float> scores;
    for (const SentencePiece & p : *model) {
        // Unknown is tested first, so it stays 2 even if spelt like a special piece; control or
        // special gives 3, the rest 1.
        out.types.push_back(p.type == PieceType::unknown                             ? 2
                            : p.type == PieceType::control || special_piece(p.piece) ? 3
                                                                                     : 1);
        out.pieces.push_back(p.piece);
        scores.push_back(p.score);
    }
    out.scores = std::move(scores);
    return out;
}

// The feature extractor's settings: preprocessor_config.json, else processor_config.json's.
std::expected<MelFrontend, std::string> read_frontend(const std::filesystem::path & dir) {
    std::error_code ec;
    // The first file that exists decides: every path after the existence test returns, so
    // processor_config.json is read only when preprocessor_config.json is absent.
    for (auto [name, section] : {std::pair{"preprocessor_config.json", ""},
                                 std::pair{"processor_config.json", "feature_extractor"}}) {
        if (!std::filesystem::exists(dir / name, ec))
            continue;
        auto file = read_json_file(dir / name);
        if (!file)
            return CohereError(file.error());
        const json::Value * settings = *section ? member(file->root, section) : &file->root;
        // A processor_config.json without feature_extractor is accepted and gives the default
        // frontend, while one of the wrong type is an error.
        if (!settings)
            return MelFrontend{};
        if (!settings->is_object())
            return CohereError(fmt::format("{}: {} is not an object", name, section));
        return read_mel_frontend(*file, *settings);
    }
    return MelFrontend{};
}

} // namespace

// Checks the configuration, then the tensors and the vocabulary, and fills the builder only once
// those agree: keys first, tensors last. A failure returns a message and the builder is dropped
// with it.
std::expected<GgufBuilder, std::string> build_cohere(const std::filesystem::path & dir, FileType file_type) {
    auto config_file = read_json_file(dir / "config.json");
    if (!config_file)
        return CohereError(config_file.error());
    const JsonFile & file = *config_file;
    const json::Value & config = file.root;
    const json::Value * enc_ptr = member(config, "encoder_config");
    if (!enc_ptr || !enc_ptr->is_object())
        return CohereError("config.json has no encoder_config");
    const json::Value & enc = *enc_ptr;
    // c stores a failed read in c.error rather than returning it, which is why the error is tested
    // at several points, after groups of reads.
    ConfigReader c{file, {}};
    if (auto ok = check_parakeet_encoder(file, enc); !ok)
        return CohereError(ok.error());
    if (c.boolean_or(enc, "scale_input", false))
        return CohereError("encoder input scaling is not part of this model file");
    // The default is false, so the configuration must state the tie; it is needed because no
    // separate head weight is written.
    if (!c.boolean_or(config, "tie_word_embeddings", false))
        return CohereError("the head is untied from the token embedding; the model file reuses the embedding");
    // Both switches default to true, so only an explicit false is refused.
    if (!c.boolean_or(config, "attention_bias", true) || !c.boolean_or(enc, "attention_bias", true))
        return CohereError("every bias tensor is required; a model without biases is not supported");
    const int64_t heads = c.integer(config, "num_attention_heads");
    const int64_t hidden = c.integer(config, "hidden_size");
    if (!c.error.empty())
        return CohereError(c.error);
    // Must come before the head_dim test, which divides by heads.
    if (heads < 1)
        return CohereError("num_attention_heads must be at least 1");
    // Tested only when present; an absent key is taken to mean no grouping.
    if (member(config, "num_key_value_heads") && c.integer(config, "num_key_value_heads") != heads)
        return CohereError("grouped key/value heads in the decoder are not supported");
    // With hidden_size 1024 and 8 heads only a head_dim of 128 passes.
    if (member(config, "head_dim") && c.integer(config, "head_dim") != hidden / heads)
        return CohereError("a decoder head width other than hidden_size / heads is not supported");
    const std::string activation = c.text_or(config, "hidden_act", "relu");
    if (activation != "relu" && activation != "silu" && activation != "swish")
        return CohereError(fmt::format("decoder activation {:?}: only relu, silu and swish", activation));

    auto opened = open_safetensors_in(dir);
    if (!opened)
        return CohereError(opened.error());
    SharedCheckpoint model = std::move(*opened);
    // One pair per naming scheme. cohere_names drops the head weight, so a head that differs from
    // the embedding would be lost unnoticed without this comparison. A checkpoint that stores no
    // head weight has nothing to compare and relies on tie_word_embeddings.
    for (auto [head, embedding] : {std::pair{"proj_out.weight", "model.decoder.embed_tokens.weight"},
                                   std::pair{"log_softmax.mlp.layer0.weight",
                                             "model.transf_decoder._embedding.token_embedding.weight"}})
        if (model->find(head) && model->find(embedding))
            if (auto ok = require_tied_head(*model, head, embedding); !ok)
                return CohereError(ok.error());
    auto renamed = rename_all(cohere_names(), tensor_names(*model));
    if (!renamed)
        return CohereError(renamed.error());
    // Looked up by target name, so either source spelling satisfies it. The output head is made of
    // these two: the embedding as its weight and its own bias.
    for (auto needed : {"dec.embed.token.weight", "head.bias"})
        if (std::none_of(renamed->begin(), renamed->end(),
                         [&](const Renamed & r) { return r.target == needed; }))
            return CohereError(fmt::format("source lacks tensors: {}", needed));
    auto front = read_frontend(dir);
    if (!front)
        return CohereError(front.error());
    // The range is tested below before the cast to size_t, where a negative number would become a
    // huge count.
    const int64_t n_pieces = c.integer(config, "vocab_size");
    if (!c.error.empty())
        return CohereError(c.error);
    if (n_pieces < 1)
        return CohereError("vocab_size must be at least 1");
    auto pieces = cohere_read_vocabulary(dir, static_cast<size_t>(n_pieces));
    if (!pieces)
        return CohereError(pieces.error());
    // cohere_read_vocabulary compares counts itself only for tokenizer.model, so this covers the
    // pieces from read_pieces.
    if (static_cast<int64_t>(pieces->pieces.size()) != n_pieces)
        return CohereError(
            fmt::format("{} tokenizer pieces, the embedding {} rows", pieces->pieces.size(), n_pieces));

    GgufBuilder w(file_type);
    w.string("general.architecture", "cohere_asr");
    // Keeps the part after the last slash: org/model-a becomes model-a. A missing name, or one
    // ending in a slash, leaves nothing and cohere-asr is written.
    std::string variant = c.text_or(config, "_name_or_path", "");
    if (auto slash = variant.rfind('/'); slash != std::string::npos)
        variant.erase(0, slash + 1);
    w.string("stt.variant", variant.empty() ? "cohere-asr" : variant);
    // The contents of pieces are moved into the builder and must not be read after this.
    w.tokens(std::move(pieces->pieces), std::move(pieces->types), std::move(pieces->scores));
    // Each id is written only if the configuration has it; there is no fallback id here.
    for (auto key : {"bos", "eos", "pad"}) {
        const std::string name = fmt::format("{}_token_id", key);
        if (member(config, name)) {
            auto sizes =
                set_sizes(w, {{fmt::format("tokenizer.ggml.{}_token_id", key), c.integer(config, name)}});
            if (!sizes)
                return CohereError(sizes.error());
        }
    }
    const std::string p = "stt.cohere.";
    auto sizes = write_encoder_keys(w, file, enc, p + "encoder.");
    if (!sizes)
        return CohereError(sizes.error());
    // Constant because a model without biases was refused above.
    w.boolean(p + "encoder.use_bias", true);
    // These reads go through c while the keys are being written, so a bad value may surface only
    // at the c.error test before the tensors.
    sizes = set_sizes(w, {
                             {p + "decoder.n_layers", c.integer(config, "num_hidden_layers")},
                             {p + "decoder.hidden_size", hidden},
                             {p + "decoder.n_heads", heads},
                             {p + "decoder.inner_size", c.integer(config, "intermediate_size")},
                             {p + "decoder.max_seq_len", c.integer(config, "max_position_embeddings")},
                         });
    if (!sizes)
        return CohereError(sizes.error());
    w.string(p + "decoder.activation", activation);
    // Falls back in two steps: decoder_start_token_id, then bos_token_id, then 4. A configuration
    // with only bos_token_id 7 starts from 7.
    const int64_t start = member(config, "decoder_start_token_id")
                              ? c.integer(config, "decoder_start_token_id")
                              : c.integer_or(config, "bos_token_id", 4);
    sizes = set_sizes(w, {{p + "decoder_start_token_id", start}});
    if (!sizes)
        return CohereError(sizes.error());
    w.boolean(p + "head.log_softmax", true);
    // Records that the file holds no head weight of its own and the token embedding serves as one,
    // as the tie checks above require.
    w.boolean(p + "head.tied_weights", true);
    sizes = write_mel_frontend_keys(w, c.integer(enc, "num_mel_bins"), *front, "per_feature");
    if (!sizes)
        return CohereError(sizes.error());
    // The extractor centres its frames on zeros.
    w.string("stt.frontend.pad_mode", "constant");
    // Last test of c.error, covering the reads made since vocab_size; it stays ahead of the
    // tensors so none are added for a bad configuration.
    if (!c.error.empty())
        return CohereError(c.error);

    // Shapes are written as stored, with nothing cut. The tied head weight does not appear here,
    // because the name map ignores it.
    for (const Renamed & r : *renamed) {
        const size_t index = *model->find(r.source);
        const auto & shape = model->tensors()[index].shape;
        if (auto ok = w.tensor(r.target, shape, cohere_kind_of(r.target, shape.size()), read_tensor(model, index));
            !ok)
            return CohereError(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
