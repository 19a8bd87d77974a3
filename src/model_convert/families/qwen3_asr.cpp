// Qwen3-ASR: the chunked convolution and GELU transformer audio encoder with its projector, and the Qwen3
// decoder with its head tied to the token embedding, from either of two layouts: transformers'
// Qwen3ASRForConditionalGeneration (config.audio_config / text_config, tensors under model.) or the maker's
// qwen-asr package (config.thinker_config, tensors under thinker. with the projector inside the audio
// tower). The vocabulary is tokenizer.json or the maker's vocab.json, merges.txt and tokenizer_config.json.

#include "model_convert/audio_tables.h"
#include "model_convert/bpe_vocab_files.h"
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
#include <map>

namespace sonvera::model_convert {
namespace {

// The filterbank spans 0 to 8 kHz, which is the whole band only at 16 kHz.
constexpr std::int64_t qwen3_asr_sample_rate = 16000;
// Upper limits for qwen3_asr_read_frontend. They bound the two tables built at the end of
// build_qwen3_asr: at both limits the filterbank is 1024 by 32769 values, as 65536 / 2 + 1 =
// 32769.
constexpr std::int64_t qwen3_asr_max_mel_bins = 1024, qwen3_asr_max_n_fft = 1 << 16;

// Source name prefixes of one checkpoint layout. Each ends in a dot because name_patterns and
// build_qwen3_asr append the rest of the tensor name directly, so linear_1. plus weight gives
// linear_1.weight.
struct Prefixes {
    std::string_view encoder, projector_1, projector_2, decoder, head;
};
constexpr Prefixes transformers_prefixes{"model.audio_tower.", "model.multi_modal_projector.linear_1.",
                                         "model.multi_modal_projector.linear_2.", "model.language_model.",
                                         "lm_head."};
// Here the projector prefixes lie inside the encoder prefix, so a projector tensor also starts
// with thinker.audio_tower. and is told apart only by the proj1 or proj2 that follows.
constexpr Prefixes package_prefixes{"thinker.audio_tower.", "thinker.audio_tower.proj1.",
                                    "thinker.audio_tower.proj2.", "thinker.model.", "thinker.lm_head."};

// Source and target patterns of one layout; kept in a static so the map's views stay valid.
std::vector<std::string> name_patterns(const Prefixes & p) {
    // A flat list in which even entries are source patterns and the entry after each is its
    // target. An empty target marks a source that is recognised but not written. make_names
    // depends on this pairing, so entries must go in through add.
    std::vector<std::string> out;
    const auto add = [&](std::string source, std::string target) {
        out.push_back(std::move(source));
        out.push_back(std::move(target));
    };
    // The source counts the convolutions from 1 and the model file from 0, so conv2d1.weight
    // becomes enc.conv.0.weight and conv2d3.bias becomes enc.conv.2.bias.
    for (int n = 0; n < 3; ++n) {
        for (const char * leaf : {"weight", "bias"}) {
            add(fmt::format("{}conv2d{}.{}", p.encoder, n + 1, leaf), fmt::format("enc.conv.{}.{}", n, leaf));
        }
    }
    // Only a weight is mapped here, unlike the layers around it, which take a weight and a bias.
    add(fmt::format("{}conv_out.weight", p.encoder), "enc.conv_out.weight");
    for (const char * leaf : {"weight", "bias"}) {
        add(fmt::format("{}ln_post.{}", p.encoder, leaf), fmt::format("enc.ln_post.{}", leaf));
        add(fmt::format("{}{}", p.projector_1, leaf), fmt::format("enc.proj1.{}", leaf));
        add(fmt::format("{}{}", p.projector_2, leaf), fmt::format("enc.proj2.{}", leaf));
    }
    add(fmt::format("{}embed_tokens.weight", p.decoder), "dec.token_embd.weight");
    add(fmt::format("{}norm.weight", p.decoder), "dec.output_norm.weight");
    const std::pair<const char *, const char *> encoder_parts[] = {{"self_attn_layer_norm", "norm_attn"},
                                                                   {"self_attn.q_proj", "attn.q"},
                                                                   {"self_attn.k_proj", "attn.k"},
                                                                   {"self_attn.v_proj", "attn.v"},
                                                                   {"self_attn.out_proj", "attn.out"},
                                                                   {"final_layer_norm", "norm_ffn"},
                                                                   {"fc1", "ffn.fc1"},
                                                                   {"fc2", "ffn.fc2"}};
    // The doubled braces come out of fmt::format as a literal {i}, the layer number's placeholder
    // in the pattern. For example, layers.{i}.fc1.weight under the encoder prefix maps to
    // enc.blocks.{i}.ffn.fc1.weight.
    for (const auto & [source, target] : encoder_parts) {
        for (const char * leaf : {"weight", "bias"}) {
            add(fmt::format("{}layers.{{i}}.{}.{}", p.encoder, source, leaf),
                fmt::format("enc.blocks.{{i}}.{}.{}", target, leaf));
        }
    }
    const std::pair<const char *, const char *> decoder_parts[] = {
        {"input_layernorm", "norm_attn"},    {"post_attention_layernorm", "norm_ffn"},
        {"self_attn.q_proj", "attn.q"},      {"self_attn.k_proj", "attn.k"},
        {"self_attn.v_proj", "attn.v"},      {"self_attn.o_proj", "attn.o"},
        {"self_attn.q_norm", "attn.q_norm"}, {"self_attn.k_norm", "attn.k_norm"},
        {"mlp.gate_proj", "ffn.gate"},       {"mlp.up_proj", "ffn.up"},
        {"mlp.down_proj", "ffn.down"}};
    // The decoder gets weight rules only, which agrees with qwen3_asr_check_config refusing
    // attention_bias. Supporting biases would need a change in both places.
    for (const auto & [source, target] : decoder_parts) {
        add(fmt::format("{}layers.{{i}}.{}.weight", p.decoder, source),
            fmt::format("dec.blocks.{{i}}.{}.weight", target));
    }
    // The tied head is the token embedding (checked, not written); the sinusoids are computed by the loader.
    add(fmt::format("{}weight", p.head), "");
    add(fmt::format("{}positional_embedding.positional_embedding", p.encoder), "");
    return out;
}

// Sorts the pairs into renaming rules and ignored sources. The ignored list holds string_views
// into patterns, so the vector passed in must outlive the returned map and must not be changed
// afterwards.
NameMap make_names(const std::vector<std::string> & patterns) {
    std::vector<NameRule> rules;
    std::vector<std::string_view> ignored;
    // Written as i + 1 < size so that an empty list ends the loop at once, where size() - 1 would
    // wrap around, and so that patterns[i + 1] exists on each pass.
    for (std::size_t i = 0; i + 1 < patterns.size(); i += 2) {
        if (patterns[i + 1].empty()) {
            ignored.push_back(patterns[i]);
        } else {
            rules.push_back({patterns[i], patterns[i + 1]});
        }
    }
    return NameMap(std::move(rules), std::move(ignored));
}

// Both layouts are built on the first call, whichever is asked for. The pattern lists are declared
// before the maps that view into them: statics are destroyed in reverse order, so the maps go
// first and their views do not dangle.
const NameMap & qwen3_asr_names(bool package) {
    static const std::vector<std::string> transformers_patterns = name_patterns(transformers_prefixes);
    static const std::vector<std::string> package_patterns = name_patterns(package_prefixes);
    static const NameMap transformers_map = make_names(transformers_patterns);
    static const NameMap package_map = make_names(package_patterns);
    return package ? package_map : transformers_map;
}

// The parts of the config the model file carries, wherever the layout keeps them.
struct Config {
    // True when config.json has a thinker_config. It also selects the tensor name prefixes and the
    // name map later, so config and tensors are read by the same layout.
    bool package = false;
    // The pointers in this struct borrow from the JsonFile given to qwen3_asr_read_config, which
    // must stay alive and in place while a Config is in use. After a successful read audio and
    // text point to objects.
    const json::Value * audio = nullptr;
    const json::Value * text = nullptr;
    // This and eos_token_id stay null when the config has no such key. Their JSON kind is not
    // checked until they are used, in qwen3_asr_write_metadata and end_token.
    const json::Value * audio_token_id = nullptr;
    const json::Value * eos_token_id = nullptr;
    // Empty when the key is absent or is not a string; the variant name then falls back to a fixed
    // one.
    std::string name_or_path;
    bool tied = true;
};

// Locates the parts without copying them. Only the layout, the two sub-configs and the tie
// switches are checked here; the values inside are judged by qwen3_asr_check_config and the later
// readers.
std::expected<Config, std::string> qwen3_asr_read_config(const JsonFile & file) {
    Config c;
    const json::Value * top = &file.root;
    const json::Value * thinker = member(file.root, "thinker_config");
    c.package = thinker != nullptr;
    if (c.package && !thinker->is_object()) {
        return std::unexpected("config.json: thinker_config is not an object");
    }
    const json::Value & parts = c.package ? *thinker : *top;
    c.audio = member(parts, "audio_config");
    c.text = member(parts, "text_config");
    if (c.audio == nullptr || !c.audio->is_object() || c.text == nullptr || !c.text->is_object()) {
        return std::unexpected("config.json lacks audio_config or text_config");
    }
    // The package keeps these in the thinker's config, the top level being the fallback.
    const auto pick = [&](std::string_view key) {
        // In the package layout a key in thinker_config wins even if the top level has it too. In
        // the transformers layout there is only the top level to look at.
        const json::Value * v = c.package ? member(*thinker, key) : nullptr;
        return v != nullptr ? v : member(*top, key);
    };
    c.audio_token_id = pick("audio_token_id");
    c.eos_token_id = pick("eos_token_id");
    if (const json::Value * name = pick("_name_or_path"); name != nullptr && name->is_string()) {
        c.name_or_path = name->as_string();
    }
    // One false switch is enough to count the head as untied, and an absent one counts as true. In
    // the transformers layout, a text_config without the key and a top level with false give true
    // && false, which qwen3_asr_check_config then refuses. The package's top level is not
    // consulted.
    bool text_tied = true, top_tied = true;
    MODEL_CONVERT_TRY_ASSIGN(text_tied, bool_member_or(file, *c.text, "tie_word_embeddings", true));
    if (!c.package) {
        MODEL_CONVERT_TRY_ASSIGN(top_tied, bool_member_or(file, *top, "tie_word_embeddings", true));
    }
    c.tied = text_tied && top_tied;
    return c;
}

// Refuses settings that the written model file has no key or tensor for, since the result would
// load as a different model. It runs before the checkpoint is opened, so an unsupported config
// fails early.
std::expected<void, std::string> qwen3_asr_check_config(const JsonFile & file, const Config & c) {
    if (!c.tied) {
        return std::unexpected(
            "the head is untied from the token embedding; the model file reuses the embedding");
    }
    bool flag = false;
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, *c.text, "attention_bias", false));
    if (flag) {
        return std::unexpected("decoder attention biases are not part of this model file");
    }
    // Silu and swish are two names of the same function, so both pass. The metadata later carries
    // whichever spelling the config used.
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *c.text, "hidden_act", "silu"));
    if (act != "silu" && act != "swish") {
        return std::unexpected(fmt::format("decoder activation '{}': only silu and swish", act));
    }
    // An exact match, so variants such as gelu_new are refused. qwen3_asr_write_metadata relies on
    // this when it writes the encoder activation as a constant.
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *c.audio, "activation_function", "gelu"));
    if (act != "gelu") {
        return std::unexpected(fmt::format("encoder activation '{}': only gelu", act));
    }
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, *c.audio, "scale_embedding", false));
    if (flag) {
        return std::unexpected("encoder embedding scaling is not part of this model file");
    }
    // Neither width has a default. They must be equal because the projected audio vectors share
    // the decoder's hidden width; there is no further layer between them in the name rules.
    std::int64_t output_dim = 0, hidden = 0;
    MODEL_CONVERT_TRY_ASSIGN(output_dim, int_member(file, *c.audio, "output_dim"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, *c.text, "hidden_size"));
    if (output_dim != hidden) {
        return std::unexpected("the encoder output width differs from the decoder width");
    }
    return {};
}

// feature_size has to stay the first field: qwen3_asr_read_frontend fills it by position with
// f{mels}. It has no default, so a plain declaration leaves it unset until a value is assigned.
struct Qwen3AsrFrontend {
    std::int64_t feature_size, sampling_rate = qwen3_asr_sample_rate, hop_length = 160, n_fft = 400, chunk_length = 30;
};

std::expected<Qwen3AsrFrontend, std::string> qwen3_asr_read_frontend(const std::filesystem::path & dir, std::int64_t mels) {
    Qwen3AsrFrontend f{mels};
    // Without the file the defaults stand and feature_size is already mels, so the comparison
    // below passes.
    if (std::filesystem::exists(dir / "preprocessor_config.json")) {
        JsonFile pre;
        MODEL_CONVERT_TRY_ASSIGN(pre, read_json_file(dir / "preprocessor_config.json"));
        // Each key is read into the field its pointer names, with the field's present value as the
        // default. A file holding only hop_length therefore changes the hop and leaves n_fft at
        // 400 and the chunk at 30 seconds.
        for (auto [key, out] :
             {std::pair{"feature_size", &f.feature_size}, std::pair{"sampling_rate", &f.sampling_rate},
              std::pair{"hop_length", &f.hop_length}, std::pair{"n_fft", &f.n_fft},
              std::pair{"chunk_length", &f.chunk_length}}) {
            MODEL_CONVERT_TRY_ASSIGN(*out, int_member_or(pre, pre.root, key, *out));
        }
    }
    if (f.feature_size != mels) {
        return std::unexpected("the feature extractor's mel count differs from the encoder's");
    }
    // Must hold because the metadata writes f_max as a fixed 8000 Hz and the filterbank is
    // computed for this one rate.
    if (f.sampling_rate != qwen3_asr_sample_rate) {
        return std::unexpected("the filterbank spans 0 to 8 kHz: only 16 kHz input");
    }
    // Later arithmetic depends on these limits: a hop of at least 1 keeps the frame count from
    // dividing by zero, positive sizes allow the casts to size_t, and a chunk of 3600 s gives 3600
    // * 16000 = 57600000 samples, far from overflowing.
    if (mels < 1 || mels > qwen3_asr_max_mel_bins || f.n_fft < 2 || f.n_fft > qwen3_asr_max_n_fft || f.hop_length < 1 ||
        f.chunk_length < 1 || f.chunk_length > 3600) {
        return std::unexpected(fmt::format("a front end of {} mel bands, n_fft {}, hop {} and {} s chunks is "
                                           "out of range",
                                           mels, f.n_fft, f.hop_length, f.chunk_length));
    }
    return f;
}

// pieces and types run in parallel, indexed by token id, and both have exactly as many entries as
// the config's vocab_size. The transparent std::less<> lets find and contains take a string
// literal without building a std::string.
struct Qwen3AsrVocabulary {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types; // 1 normal, 3 control, 4 user-defined, 5 unused
    std::vector<std::string> merges;
    std::map<std::string, std::int64_t, std::less<>> ids; // the last id of a piece listed twice
};

// Lays the tokenizer out as one dense table of count entries. The caller must have checked that
// count is positive and within max_token_id, since it sizes the vectors directly.
std::expected<Qwen3AsrVocabulary, std::string> qwen3_asr_read_vocabulary(const std::filesystem::path & dir,
                                                       std::int64_t count) {
    TokenizerJson tok;
    // tokenizer.json is preferred when it exists; the separate vocabulary files are read only in
    // its absence.
    if (std::filesystem::exists(dir / "tokenizer.json")) {
        MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(dir / "tokenizer.json"));
        if (tok.model_type != "BPE") {
            return std::unexpected("only a byte-level BPE tokenizer.json is supported");
        }
    } else {
        MODEL_CONVERT_TRY_ASSIGN(tok, read_bpe_vocab_files(dir));
    }
    const auto n = static_cast<std::size_t>(count);
    // An optional tells an id that nobody claimed from a piece that is really an empty string;
    // only the former becomes a placeholder below.
    std::vector<std::optional<std::string>> pieces(n);
    Qwen3AsrVocabulary v;
    v.types.assign(n, 1);
    // An id at or past count is an error, not something to drop, because no embedding row would
    // belong to it. With count 10 the highest id accepted is 9.
    for (const auto & entry : tok.vocab) {
        if (entry.id >= count) {
            return std::unexpected(fmt::format("the piece {:?} has id {}, beyond the embedding's {} rows",
                                               entry.piece, entry.id, count));
        }
        pieces[static_cast<std::size_t>(entry.id)] = entry.piece;
    }
    // Runs after the base vocabulary so that an added token replaces both the piece and the
    // default type 1 at an id they share.
    for (const auto & added : tok.added) {
        if (added.id >= count) {
            return std::unexpected(
                fmt::format("the added token {:?} has id {}, beyond the embedding's {} rows", added.content,
                            added.id, count));
        }
        pieces[static_cast<std::size_t>(added.id)] = added.content;
        v.types[static_cast<std::size_t>(added.id)] = added.special ? 3 : 4;
    }
    // Embedding tables may have more rows than the tokenizer has pieces. With count 10 and ids 0
    // to 7 in use, rows 8 and 9 become [PAD8] and [PAD9] with type 5, which keeps the piece count
    // equal to the row count.
    for (std::size_t i = 0; i < n; ++i) {
        if (!pieces[i]) {
            pieces[i] = fmt::format("[PAD{}]", i);
            v.types[i] = 5;
        }
        // The map must take its copy before the next line moves the string out. Ids are visited in
        // ascending order, which is why a repeated piece ends up with its highest id.
        v.ids.insert_or_assign(*pieces[i], static_cast<std::int64_t>(i));
        v.pieces.push_back(std::move(*pieces[i]));
    }
    v.merges = std::move(tok.merges);
    return v;
}

// The end token: <|im_end|> when the config lists it or lists none, else the config's first.
std::expected<std::int64_t, std::string> end_token(const Config & c, const Qwen3AsrVocabulary & v) {
    // Stays empty when the config has no eos_token_id, and also for an empty array, since all_of
    // is true on no elements. Both cases count as listing none.
    std::vector<std::int64_t> listed;
    if (c.eos_token_id != nullptr) {
        const auto add = [&](const json::Value & id) -> bool {
            // Only a non-negative integer passes; a negative number, a fraction or a string makes
            // the whole setting an error.
            if (id.kind() != json::Kind::unsigned_integer) {
                return false;
            }
            listed.push_back(static_cast<std::int64_t>(id.as_unsigned()));
            return true;
        };
        const bool ok = c.eos_token_id->is_array() ? std::ranges::all_of(c.eos_token_id->as_array(), add)
                                                   : add(*c.eos_token_id);
        if (!ok) {
            return std::unexpected("config.json: eos_token_id is not a token id or a list of them");
        }
    }
    const auto im_end = v.ids.find("<|im_end|>");
    // With a config list of 7 and 9 and <|im_end|> at id 9, the answer is 9 although 7 comes
    // first. If <|im_end|> had id 5, the list would not contain it and the answer would be 7.
    if (im_end != v.ids.end() &&
        (listed.empty() || std::ranges::find(listed, im_end->second) != listed.end())) {
        return im_end->second;
    }
    if (listed.empty()) {
        return std::unexpected("no end token: the config sets none and the tokenizer lacks <|im_end|>");
    }
    return listed.front();
}

// The three MRoPE sections of the config, else a split of head_dim / 2 (the loader reads their sum).
std::expected<std::vector<std::int64_t>, std::string>
mrope_sections(const JsonFile & file, const json::Value & text, std::int64_t head_dim) {
    // rope_parameters is tried first. An object without a usable mrope_section does not end the
    // search, so rope_scaling still gets its turn.
    for (const char * key : {"rope_parameters", "rope_scaling"}) {
        const json::Value * rope = member(text, key);
        if (rope == nullptr || !rope->is_object()) {
            continue;
        }
        std::optional<std::vector<std::int64_t>> section;
        MODEL_CONVERT_TRY_ASSIGN(section, int_list_member(file, *rope, "mrope_section"));
        if (section && !section->empty()) {
            // Cuts a longer list to three, because the writer names the sections by indexing the
            // letters t, h and w. The min leaves a shorter list as it is, where a plain resize to
            // 3 would pad it with zeros.
            section->resize(std::min<std::size_t>(section->size(), 3));
            return *section;
        }
    }
    // The first section takes the remainder so the sum stays exact. A head_dim of 128 gives half =
    // 64 and 64 / 3 = 21, hence 22, 21 and 21, which add up to 64.
    const std::int64_t half = head_dim / 2;
    return std::vector<std::int64_t>{half - 2 * (half / 3), half / 3, half / 3};
}

std::expected<double, std::string> rope_theta(const JsonFile & file, const json::Value & text) {
    // Each read uses the value found so far as its default, so rope_parameters overrides the key
    // in text_config, and 1000000 remains if neither sets it.
    double theta = 1000000.0;
    MODEL_CONVERT_TRY_ASSIGN(theta, number_member_or(file, text, "rope_theta", theta));
    if (const json::Value * rope = member(text, "rope_parameters"); rope != nullptr && rope->is_object()) {
        MODEL_CONVERT_TRY_ASSIGN(theta, number_member_or(file, *rope, "rope_theta", theta));
    }
    return theta;
}

// Writes the metadata keys and stops at the first failure, leaving w partly filled, so the caller
// has to discard it. It expects a config that passed qwen3_asr_check_config, a front end within
// range and a vocabulary that holds the three audio pieces.
std::expected<void, std::string> qwen3_asr_write_metadata(GgufBuilder & w, const JsonFile & file, const Config & c,
                                                const Qwen3AsrVocabulary & vocab, std::int64_t eos,
                                                const std::optional<std::string> & chat_template,
                                                const Qwen3AsrFrontend & front) {
    const json::Value & audio = *c.audio;
    const json::Value & text = *c.text;
    const auto size = [&](const json::Value & object, std::string_view key) {
        return int_member(file, object, key);
    };
    // Keeps what follows the last slash: org/model-x gives model-x. Without a slash find_last_of
    // returns npos, and npos + 1 wraps to 0, which keeps the whole name. A trailing slash leaves
    // an empty string and so the fallback below.
    std::string variant = c.name_or_path.substr(c.name_or_path.find_last_of('/') + 1);
    w.string("general.architecture", "qwen3_asr");
    w.string("stt.variant", variant.empty() ? "qwen3-asr" : variant);
    // No scores are passed, as a byte-level BPE ranks its merges by their order in the merges
    // array. In GGUF, gpt2 names that tokenizer kind and the pre key selects how text is split
    // before merging.
    w.tokens(vocab.pieces, vocab.types, std::nullopt, "gpt2");
    w.string("tokenizer.ggml.pre", "qwen2");
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.eos_token_id", eos}}); !ok) {
        return ok;
    }
    if (chat_template) {
        w.string("tokenizer.chat_template", *chat_template);
    }
    std::string p = "stt.qwen3_asr.encoder.";
    std::int64_t max_positions = 0;
    // Only the package layout may lack max_position_embeddings; it then falls back to
    // max_source_positions, and to 1500 if that is absent too. Whichever is found is written under
    // the one key max_source_positions.
    if (c.package && member(audio, "max_position_embeddings") == nullptr) {
        MODEL_CONVERT_TRY_ASSIGN(max_positions, int_member_or(file, audio, "max_source_positions", 1500));
    } else {
        MODEL_CONVERT_TRY_ASSIGN(max_positions, size(audio, "max_position_embeddings"));
    }
    std::int64_t chunksize = 0;
    MODEL_CONVERT_TRY_ASSIGN(chunksize, int_member_or(file, audio, "conv_chunksize", 500));
    const std::pair<const char *, const char *> encoder_sizes[] = {
        {"n_layers", "encoder_layers"},
        {"d_model", "d_model"},
        {"n_heads", "encoder_attention_heads"},
        {"ffn_dim", "encoder_ffn_dim"},
        {"num_mel_bins", "num_mel_bins"},
        {"downsample_hidden", "downsample_hidden_size"},
        {"output_dim", "output_dim"}};
    // Target key first, config key second. These sizes have no default, so a config without one of
    // them stops the conversion.
    for (const auto & [key, source] : encoder_sizes) {
        std::int64_t value = 0;
        MODEL_CONVERT_TRY_ASSIGN(value, size(audio, source));
        if (auto ok = set_sizes(w, {{p + key, value}}); !ok) {
            return ok;
        }
    }
    std::int64_t window = 0, window_infer = 0;
    MODEL_CONVERT_TRY_ASSIGN(window, size(audio, "n_window"));
    MODEL_CONVERT_TRY_ASSIGN(window_infer, size(audio, "n_window_infer"));
    if (auto ok = set_sizes(w, {{p + "max_source_positions", max_positions},
                                {p + "n_window", window},
                                {p + "n_window_infer", window_infer},
                                {p + "conv_chunksize", chunksize}});
        !ok) {
        return ok;
    }
    w.string(p + "activation", "gelu");
    // The prefix is reused from here on, so an encoder key added below this line would land under
    // the decoder.
    p = "stt.qwen3_asr.decoder.";
    std::int64_t layers = 0, hidden = 0, ffn = 0, heads = 0, kv_heads = 0, head_dim = 0, max_text = 0;
    MODEL_CONVERT_TRY_ASSIGN(layers, size(text, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, size(text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(ffn, size(text, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(heads, size(text, "num_attention_heads"));
    // For this and head_dim, 0 stands for a key that is absent; both are resolved below, after the
    // head count has been checked.
    MODEL_CONVERT_TRY_ASSIGN(kv_heads, int_member_or(file, text, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(head_dim, int_member_or(file, text, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(max_text, size(text, "max_position_embeddings"));
    // Must come before the division that derives head_dim.
    if (heads < 1) {
        return std::unexpected("config.json: the decoder has no attention heads");
    }
    // An explicit head_dim wins, since it need not equal hidden / heads. Without one, a hidden
    // size of 1024 with 16 heads gives 64. In the same way, absent key-value heads are written as
    // equal to the attention heads.
    head_dim = head_dim != 0 ? head_dim : hidden / heads;
    if (auto ok = set_sizes(w, {{p + "n_layers", layers},
                                {p + "hidden_size", hidden},
                                {p + "intermediate_size", ffn},
                                {p + "n_heads", heads},
                                {p + "n_kv_heads", kv_heads != 0 ? kv_heads : heads},
                                {p + "head_dim", head_dim}});
        !ok) {
        return ok;
    }
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, text, "hidden_act", "silu"));
    w.string(p + "hidden_act", act);
    double number = 0;
    MODEL_CONVERT_TRY_ASSIGN(number, number_member_or(file, text, "rms_norm_eps", 1e-6));
    w.f32(p + "rms_norm_eps", static_cast<float>(number));
    MODEL_CONVERT_TRY_ASSIGN(number, rope_theta(file, text));
    w.f32(p + "rope_theta", static_cast<float>(number));
    std::vector<std::int64_t> sections;
    // Needs the resolved head_dim: with the raw 0 of an absent key the fallback split would be 0,
    // 0, 0.
    MODEL_CONVERT_TRY_ASSIGN(sections, mrope_sections(file, text, head_dim));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Indexing the literal picks one letter, so the keys end in t, h and w in that order.
        // mrope_sections returns at most three entries, which keeps the index inside the literal.
        if (auto ok = set_sizes(w, {{p + "rope_mrope_section_" + "thw"[i], sections[i]}}); !ok) {
            return ok;
        }
    }
    w.boolean(p + "rope_mrope_interleaved", true);
    if (auto ok = set_sizes(w, {{p + "max_position_embeddings", max_text}}); !ok) {
        return ok;
    }
    // A constant is enough here, because an untied config was refused earlier.
    w.boolean(p + "tie_word_embeddings", true);
    // The lookup runs even if the config supplies the id, and at throws on a missing piece, so the
    // check for audio pieces in build_qwen3_asr has to come first. A config id then replaces it,
    // while the start and end ids come from the tokenizer alone.
    std::int64_t audio_token = vocab.ids.at("<|audio_pad|>");
    if (c.audio_token_id != nullptr) {
        if (c.audio_token_id->kind() != json::Kind::unsigned_integer) {
            return std::unexpected("config.json: audio_token_id is not a token id");
        }
        audio_token = static_cast<std::int64_t>(c.audio_token_id->as_unsigned());
    }
    // The piece count includes the placeholders, so it equals the config's vocab_size and the
    // number of embedding rows expected.
    if (auto ok = set_sizes(w, {{p + "vocab_size", static_cast<std::int64_t>(vocab.pieces.size())},
                                {"stt.qwen3_asr.audio_token_id", audio_token},
                                {"stt.qwen3_asr.audio_start_token_id", vocab.ids.at("<|audio_start|>")},
                                {"stt.qwen3_asr.audio_end_token_id", vocab.ids.at("<|audio_end|>")}});
        !ok) {
        return ok;
    }
    w.string("stt.frontend.type", "mel");
    // win_length repeats n_fft because the stored frontend.window tensor has n_fft values.
    if (auto ok = set_sizes(w, {{"stt.frontend.num_mels", front.feature_size},
                                {"stt.frontend.sample_rate", front.sampling_rate},
                                {"stt.frontend.n_fft", front.n_fft},
                                {"stt.frontend.win_length", front.n_fft},
                                {"stt.frontend.hop_length", front.hop_length}});
        !ok) {
        return ok;
    }
    // These fixed strings and numbers describe the window and filterbank tensors that
    // build_qwen3_asr computes. Changing either generator means changing the matching key here.
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "per_utterance");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", 8000.0f);
    w.string("stt.frontend.pad_mode", "reflect");
    w.string("stt.frontend.mel_norm", "slaney");
    w.boolean("stt.frontend.center", true);
    // With the defaults, 30 * 16000 = 480000 samples, and 480000 / 160 = 3000 frames. The division
    // truncates, so a partial last hop is not counted.
    const std::int64_t samples = front.chunk_length * front.sampling_rate;
    return set_sizes(w, {{"stt.frontend.chunk_length", front.chunk_length},
                         {"stt.frontend.n_samples", samples},
                         {"stt.frontend.nb_max_frames", samples / front.hop_length}});
}

// A missing file, a missing key and a template that is not a string all give nullopt, and the
// metadata key is then left out. A tokenizer_config.json that exists but cannot be read is still
// an error.
std::expected<std::optional<std::string>, std::string> chat_template(const std::filesystem::path & dir) {
    if (!std::filesystem::exists(dir / "tokenizer_config.json")) {
        return std::nullopt;
    }
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(dir / "tokenizer_config.json"));
    const json::Value * t = member(file.root, "chat_template");
    if (t == nullptr || !t->is_string()) {
        return std::nullopt;
    }
    return t->as_string();
}

} // namespace

// Settings, names and vocabulary are settled before the builder is created, so most unusable
// sources are refused before a tensor is added. Later steps depend on earlier ones: the layout
// picks the names, mels feeds the front end, and the vocabulary is needed for the end token.
std::expected<GgufBuilder, std::string> build_qwen3_asr(const std::filesystem::path & dir,
                                                        FileType file_type) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(dir / "config.json"));
    Config config;
    MODEL_CONVERT_TRY_ASSIGN(config, qwen3_asr_read_config(file));
    if (auto ok = qwen3_asr_check_config(file, config); !ok) {
        return std::unexpected(ok.error());
    }
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    const Prefixes & prefixes = config.package ? package_prefixes : transformers_prefixes;
    const std::string head = fmt::format("{}weight", prefixes.head);
    const std::string embedding = fmt::format("{}embed_tokens.weight", prefixes.decoder);
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(qwen3_asr_names(config.package), tensor_names(*ckpt)));
    // Keyed by target name, so tensors are written in sorted name order whatever their order in
    // the checkpoint. The order is that of text, which puts enc.blocks.10 before enc.blocks.2. If
    // two sources had the same target, emplace would keep the first.
    std::map<std::string, std::string> sources;
    for (auto & r : renamed) {
        sources.emplace(std::move(r.target), std::move(r.source));
    }
    // Names are gathered before failing so that one message lists those absent among the three,
    // not just the first.
    std::vector<std::string> missing;
    for (const char * name : {"dec.token_embd.weight", "enc.conv_out.weight", "dec.output_norm.weight"}) {
        if (!sources.contains(name)) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    // Takes source names, because the head has an empty target in the name rules and so does not
    // appear in sources.
    if (auto ok = require_tied_head(*ckpt, head, embedding); !ok) {
        return std::unexpected(ok.error());
    }
    std::int64_t mels = 0, vocab_size = 0;
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, *config.audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(vocab_size, int_member(file, *config.text, "vocab_size"));
    // Guards the table size and the cast to size_t in qwen3_asr_read_vocabulary, so it has to
    // precede that call.
    if (vocab_size < 1 || vocab_size > max_token_id) {
        return std::unexpected(fmt::format("a vocabulary of {} pieces is out of range", vocab_size));
    }
    Qwen3AsrFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, qwen3_asr_read_frontend(dir, mels));
    Qwen3AsrVocabulary vocab;
    MODEL_CONVERT_TRY_ASSIGN(vocab, qwen3_asr_read_vocabulary(dir, vocab_size));
    std::vector<std::string> absent;
    // qwen3_asr_write_metadata fetches these three with at, so a missing one is turned into an
    // error message here instead of an exception there.
    for (const char * piece : {"<|audio_pad|>", "<|audio_start|>", "<|audio_end|>"}) {
        if (!vocab.ids.contains(piece)) {
            absent.emplace_back(piece);
        }
    }
    if (!absent.empty()) {
        return std::unexpected(fmt::format("tokenizer lacks the audio pieces {}", fmt::join(absent, ", ")));
    }
    std::int64_t eos = 0;
    MODEL_CONVERT_TRY_ASSIGN(eos, end_token(config, vocab));
    std::optional<std::string> chat;
    MODEL_CONVERT_TRY_ASSIGN(chat, chat_template(dir));

    GgufBuilder w(file_type);
    if (auto ok = qwen3_asr_write_metadata(w, file, config, vocab, eos, chat, front); !ok) {
        return std::unexpected(ok.error());
    }
    for (const auto & [name, source] : sources) {
        // The result is dereferenced without a test because each source name came from
        // tensor_names on this same checkpoint.
        const std::size_t index = *ckpt->find(source);
        // A copy, since the shape is moved into the builder below while the checkpoint keeps its
        // own. The kind is worked out before that move.
        std::vector<std::int64_t> shape = ckpt->tensors()[index].shape;
        // The number of dimensions is tested first, so enc.conv.0.bias is a vector and
        // enc.conv.0.weight a conv. The dot in the prefix matters: enc.conv_out.weight does not
        // match it and is a matrix.
        const TensorKind kind = shape.size() < 2                ? TensorKind::vector
                                : name.starts_with("enc.conv.") ? TensorKind::conv
                                                                : TensorKind::matrix;
        if (auto ok = w.tensor(name, std::move(shape), kind, read_tensor(ckpt, index)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // The number of non-negative frequency bins of a real transform: n_fft 400 gives 201.
    const auto bins = front.n_fft / 2 + 1;
    const auto n_fft = static_cast<std::size_t>(front.n_fft);
    // The shape uses feature_size and the data uses mels; qwen3_asr_read_frontend has made sure
    // they are equal. The kind is given as vector despite the two dimensions, so the rule of the
    // loop above does not apply to this table.
    if (auto ok = w.tensor("frontend.mel_filterbank", {front.feature_size, bins}, TensorKind::vector,
                           computed(slaney_filterbank(static_cast<std::size_t>(mels), qwen3_asr_sample_rate, n_fft)));
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok =
            w.tensor("frontend.window", {front.n_fft}, TensorKind::vector, computed(hann_periodic(n_fft)));
        !ok) {
        return std::unexpected(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
