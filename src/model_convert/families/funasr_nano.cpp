// Fun-ASR-Nano as FunASR publishes it: model.pt (the FunASRNano state dict: the SenseVoice encoder under
// `audio_encoder.`, the transformer adaptor under `audio_adaptor.`, the Qwen3 LLM under `llm.`), config.yaml
// (model, encoder, adaptor and front end) and the LLM's folder Qwen3-0.6B/ (config.json for its geometry,
// tokenizer.json for the pieces it reads and writes, tokenizer_config.json for the chat template).
// multilingual.tiktoken is not read: the prompt and the output are the LLM's pieces.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/funasr_config.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/torch_checkpoint.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>

namespace sonvera::model_convert {
namespace {

using FunasrNanoError = std::unexpected<std::string>;

constexpr std::string_view llm_dir = "Qwen3-0.6B";
// Both names are the checkpoint's own, not ours: they are looked up in the reader before renaming
// matters.
constexpr std::string_view head_name = "llm.lm_head.weight";
constexpr std::string_view embedding_name = "llm.model.embed_tokens.weight";
// FunASR's transformer layers normalise with this epsilon.
constexpr float adaptor_layer_norm_eps = 1e-12f;
// Pieces the vocabulary must contain; they are compared byte for byte with the tokenizer's pieces,
// and a tokenizer lacking one is refused.
constexpr std::string_view chat_pieces[] = {"<|im_start|>", "<|im_end|>", "\xc4\x8a",
                                            "system",       "user",       "assistant"};

// Builds the rename map once, on first use, and returns the same object afterwards. The texts are
// static as well, so they live as long as the map made from them.
const NameMap & nano_names() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        add_sanm_rules(t, "audio_encoder.");
        for (const char * leaf : {"weight", "bias"})
            for (int n : {1, 2}) {
                t.push_back(fmt::format("audio_adaptor.linear{}.{}", n, leaf));
                t.push_back(fmt::format("adaptor.linear{}.{}", n, leaf));
            }
        // The adaptor's blocks keep query, key and value apart, unlike the encoder's joined
        // linear_q_k_v, so they need a table of their own.
        const std::pair<const char *, const char *> block[] = {
            {"norm1", "norm_attn"},           {"norm2", "norm_ffn"},
            {"self_attn.linear_q", "attn.q"}, {"self_attn.linear_k", "attn.k"},
            {"self_attn.linear_v", "attn.v"}, {"self_attn.linear_out", "attn.out"},
            {"feed_forward.w_1", "ffn.fc1"},  {"feed_forward.w_2", "ffn.fc2"},
        };
        for (auto [src, dst] : block)
            for (const char * leaf : {"weight", "bias"}) {
                t.push_back(fmt::format("audio_adaptor.blocks.{{i}}.{}.{}", src, leaf));
                t.push_back(fmt::format("adaptor.blocks.{{i}}.{}.{}", dst, leaf));
            }
        // These two have no layer number and are written out in full, again as source followed by
        // ours.
        t.insert(t.end(), {"llm.model.embed_tokens.weight", "dec.token_embd.weight", "llm.model.norm.weight",
                           "dec.output_norm.weight"});
        const std::pair<const char *, const char *> layer[] = {
            {"input_layernorm", "norm_attn"},    {"post_attention_layernorm", "norm_ffn"},
            {"self_attn.q_proj", "attn.q"},      {"self_attn.k_proj", "attn.k"},
            {"self_attn.v_proj", "attn.v"},      {"self_attn.o_proj", "attn.o"},
            {"self_attn.q_norm", "attn.q_norm"}, {"self_attn.k_norm", "attn.k_norm"},
            {"mlp.gate_proj", "ffn.gate"},       {"mlp.up_proj", "ffn.up"},
            {"mlp.down_proj", "ffn.down"},
        };
        // Weights alone: read_llm refuses a config with attention biases, and there is no rule for
        // a decoder bias.
        for (auto [src, dst] : layer) {
            t.push_back(fmt::format("llm.model.layers.{{i}}.{}.weight", src));
            t.push_back(fmt::format("dec.layers.{{i}}.{}.weight", dst));
        }
        return t;
    }();
    static const NameMap map = [] {
        std::vector<NameRule> rules;
        // Walks the texts two at a time, even positions being sources and odd ones our names.
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rules.push_back({texts[i], texts[i + 1]});
        // The tied head is the token embedding; it is checked to be so, not written.
        return NameMap(std::move(rules), {head_name});
    }();
    return map;
}

// Kept as signed 64-bit values as read; the three sizes go through set_sizes when they are
// written.
struct Adaptor {
    std::int64_t n_blocks, n_heads, pre_ffn_dim;
    bool use_low_frame_rate;
};

// Holds resolved values: n_kv_heads and head_dim are already derived when the config leaves them
// out. An empty `eos` means the config names no end token.
struct Llm {
    std::int64_t n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim, vocab_size,
        max_positions;
    double rms_norm_eps, rope_theta;
    std::string activation;
    std::vector<std::int64_t> eos;
};

// Owns copies of the settings, so it does not depend on the parsed config after read_config
// returns.
struct Geometry {
    SanmEncoder enc;
    WavFrontend front;
    Adaptor adaptor;
};

// Checks the class names first, because the defaults used afterwards are those of these classes.
// Settings that the model file states as constants are refused here when they differ.
std::expected<Geometry, std::string> read_config(const JsonFile & file) {
    if (auto ok = require_classes(file, {{"model", "FunASRNano"},
                                         {"audio_encoder", "SenseVoiceEncoderSmall"},
                                         {"audio_adaptor", "Transformer"},
                                         {"frontend", "WavFrontend"}});
        !ok)
        return FunasrNanoError(ok.error());
    // Filled with pointers into `file` or to the shared empty mapping; an absent section therefore
    // reads as defaults throughout.
    const json::Value * sections[3];
    for (auto [i, key] :
         {std::pair{0, "audio_encoder_conf"}, {1, "audio_adaptor_conf"}, {2, "frontend_conf"}}) {
        auto s = optional_config_section(file, key);
        if (!s)
            return FunasrNanoError(s.error());
        sections[i] = *s;
    }
    const json::Value &enc_conf = *sections[0], &ad = *sections[1], &fe = *sections[2];
    auto enc = read_sanm_encoder(file, enc_conf);
    if (!enc)
        return FunasrNanoError(enc.error());
    // This is what lets the builder write sanm_shift as a literal 0.
    if (enc->sanm_shift != 0)
        return FunasrNanoError("config.yaml: only sanm_shfit 0 is supported");
    // The fallback is 2, so a config that leaves the key out is refused too; downsample_rate has
    // to be given as 1.
    auto downsample = int_member_or(file, ad, "downsample_rate", 2);
    if (!downsample)
        return FunasrNanoError(downsample.error());
    if (*downsample != 1)
        return FunasrNanoError("config.yaml: only an adaptor downsample_rate of 1 is supported");
    // Refused rather than ignored, since the builder writes apply_cmvn as false and the
    // normalisation would be lost.
    if (member(fe, "cmvn_file"))
        return FunasrNanoError("config.yaml: a cmvn_file is not supported");
    auto front = read_wav_frontend(file, fe);
    if (!front)
        return FunasrNanoError(front.error());
    // The fallbacks apply when the adaptor's section is silent. The four reads are made before the
    // checks, and the errors are then reported in this order, integers first.
    auto n_layer = int_member_or(file, ad, "n_layer", 2);
    auto heads = int_member_or(file, ad, "attention_heads", 8);
    auto ffn = int_member_or(file, ad, "ffn_dim", 2048);
    auto low_rate = bool_member_or(file, ad, "use_low_frame_rate", true);
    for (const auto * e : {&n_layer, &heads, &ffn})
        if (!*e)
            return FunasrNanoError(e->error());
    if (!low_rate)
        return FunasrNanoError(low_rate.error());
    // The builder divides the LLM's width by this number.
    if (*heads < 1)
        return FunasrNanoError("config.yaml: the adaptor needs at least one attention head");
    return Geometry{*enc, *front, {*n_layer, *heads, *ffn, *low_rate}};
}

// Takes the LLM's geometry from its config.json. Properties the model file cannot express are
// refused first, then the required sizes are read, then the optional ones with their derived
// defaults.
std::expected<Llm, std::string> read_llm(const JsonFile & file) {
    const json::Value & c = file.root;
    auto tied = bool_member_or(file, c, "tie_word_embeddings", true);
    auto bias = bool_member_or(file, c, "attention_bias", false);
    auto act = string_member_or(file, c, "hidden_act", "silu");
    if (!tied || !bias || !act)
        return FunasrNanoError(!tied ? tied.error() : !bias ? bias.error() : act.error());
    // nano_names drops the head tensor, so an untied head would vanish from the output without
    // this refusal.
    if (!*tied)
        return FunasrNanoError("the head is untied from the token embedding; the model file reuses the embedding");
    if (*bias)
        return FunasrNanoError("decoder attention biases are not part of this model file");
    // Two names for the same function; the spelling found in the config is the one written.
    if (*act != "silu" && *act != "swish")
        return FunasrNanoError(fmt::format("decoder activation {:?}: only silu and swish", *act));
    Llm l{};
    l.activation = *act;
    // These six have no fallback, so a config without one of them fails with int_member's error.
    for (auto [out, key] : {std::pair{&l.n_layers, "num_hidden_layers"},
                            {&l.hidden_size, "hidden_size"},
                            {&l.intermediate_size, "intermediate_size"},
                            {&l.n_heads, "num_attention_heads"},
                            {&l.vocab_size, "vocab_size"},
                            {&l.max_positions, "max_position_embeddings"}}) {
        auto v = int_member(file, c, key);
        if (!v)
            return FunasrNanoError(v.error());
        *out = *v;
    }
    // Must precede the head_dim division below, which would otherwise be able to divide by zero.
    if (l.n_heads < 1 || l.hidden_size < 1)
        return FunasrNanoError(fmt::format("{}: the LLM needs a width and at least one head", file.name));
    // For the two integers 0 marks "not given", and an explicit 0 is treated the same way.
    auto kv = int_member_or(file, c, "num_key_value_heads", 0);
    auto head_dim = int_member_or(file, c, "head_dim", 0);
    auto eps = number_member_or(file, c, "rms_norm_eps", 1e-6);
    auto theta = number_member_or(file, c, "rope_theta", 1000000.0);
    if (!kv || !head_dim || !eps || !theta)
        return FunasrNanoError(!kv ? kv.error() : !head_dim ? head_dim.error() : !eps ? eps.error() : theta.error());
    // Without a separate count there are as many key/value heads as query heads, which is plain
    // multi-head attention.
    l.n_kv_heads = *kv ? *kv : l.n_heads;
    // A width of 1024 over 16 heads gives 64 when head_dim is absent, whereas an explicit 128 is
    // kept even though 16 x 128 exceeds the width.
    l.head_dim = *head_dim ? *head_dim : l.hidden_size / l.n_heads;
    l.rms_norm_eps = *eps;
    l.rope_theta = *theta;
    // Configs written by transformers 5 keep the rotary settings in `rope_parameters`.
    if (const json::Value * rope = member(c, "rope_parameters"); rope && rope->is_object()) {
        // The nested value wins over a top-level rope_theta, which serves as its fallback.
        auto t = number_member_or(file, *rope, "rope_theta", l.rope_theta);
        if (!t)
            return FunasrNanoError(t.error());
        l.rope_theta = *t;
    }
    // The key may hold one id or a list. The single form is tried first, and its error is the one
    // reported if the list turns out absent or empty.
    if (member(c, "eos_token_id")) {
        auto one = int_member(file, c, "eos_token_id");
        if (one) {
            l.eos = {*one};
        } else {
            auto list = int_list_member(file, c, "eos_token_id");
            if (!list || !*list || (*list)->empty())
                return FunasrNanoError(list ? one.error() : list.error());
            l.eos = **list;
        }
    }
    return l;
}

// `pieces` and `types` run in parallel, indexed by token id, and both have vocab_size entries.
// `merges` keeps the tokenizer's order, which in BPE is the merge priority.
struct FunasrNanoVocabulary {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::uint32_t eos = 0;
};

// The pieces by id up to the embedding's rows: added tokens control (special) or user-defined, holes
// unused placeholders.
std::expected<FunasrNanoVocabulary, std::string> funasr_nano_read_vocabulary(const std::filesystem::path & path, const Llm & llm) {
    auto tok = read_tokenizer_json(path);
    if (!tok)
        return FunasrNanoError(tok.error());
    if (tok->model_type != "BPE")
        return FunasrNanoError("only a byte-level BPE tokenizer.json is supported");
    // The cast and the allocations below rely on the caller having checked that vocab_size lies in
    // 1..max_token_id.
    const auto count = static_cast<std::size_t>(llm.vocab_size);
    // Casting to unsigned turns a negative id into a huge one, so a single comparison refuses both
    // ends. The ids index vectors of `count` entries later on.
    for (const auto & v : tok->vocab)
        if (static_cast<std::uint64_t>(v.id) >= count)
            return FunasrNanoError(
                fmt::format("tokenizer.json: piece id {} is past the {} embedding rows", v.id, count));
    for (const auto & a : tok->added)
        if (static_cast<std::uint64_t>(a.id) >= count)
            return FunasrNanoError(
                fmt::format("tokenizer.json: piece id {} is past the {} embedding rows", a.id, count));
    auto by_id = tok->pieces_by_id(count);
    FunasrNanoVocabulary v;
    // Starts with 1, the normal type, for every id; added tokens and then holes overwrite it.
    v.types.assign(count, 1);
    for (const auto & a : tok->added)
        v.types[static_cast<std::size_t>(a.id)] = a.special ? 3 : 4;
    v.pieces.resize(count);
    std::map<std::string_view, std::size_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
        if (by_id[i]) {
            v.pieces[i] = std::move(*by_id[i]);
        } else {
            // The id makes the placeholder's text distinct: a hole at 7 becomes [PAD7] with type
            // 5. The list must have no gaps because a piece's position is its id.
            v.pieces[i] = fmt::format("[PAD{}]", i);
            v.types[i] = 5;
        }
    }
    // The map's keys are views into v.pieces, so it is filled after the last piece is in place,
    // and the vector must not be changed while the map is in use. If two ids share a text, the
    // higher one is kept.
    for (std::size_t i = 0; i < count; ++i)
        ids[v.pieces[i]] = i;
    std::vector<std::string_view> missing;
    for (auto p : chat_pieces)
        if (!ids.contains(p))
            missing.push_back(p);
    if (!missing.empty())
        return FunasrNanoError(fmt::format("tokenizer lacks the chat pieces {}", fmt::join(missing, ", ")));
    // Cannot throw, because <|im_end|> is among chat_pieces and a missing one has already returned
    // an error.
    const auto im_end = static_cast<std::int64_t>(ids.at("<|im_end|>"));
    // Prefers the token that closes a chat turn. If <|im_end|> is 151645, the list [151643,
    // 151645] gives 151645 although it comes second, an empty list gives 151645 too, and [151643]
    // alone gives 151643.
    const bool ends_chat = llm.eos.empty() || std::ranges::find(llm.eos, im_end) != llm.eos.end();
    auto eos = to_u32(ends_chat ? im_end : llm.eos.front(), "eos_token_id");
    if (!eos)
        return FunasrNanoError(eos.error());
    v.eos = *eos;
    v.merges = std::move(tok->merges);
    return v;
}

// Two layers of result: the outer error is a file that exists but cannot be read, while the inner
// nullopt means there is no template, which is acceptable.
std::expected<std::optional<std::string>, std::string>
read_chat_template(const std::filesystem::path & path) {
    // The overload taking an error code does not throw; if the existence test itself fails, the
    // file counts as absent.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    auto file = read_json_file(path);
    if (!file)
        return FunasrNanoError(file.error());
    const json::Value * t = member(file->root, "chat_template");
    // A template in another form, such as a list of named templates, is treated as none.
    if (!t || !t->is_string())
        return std::nullopt;
    return std::optional<std::string>(t->as_string());
}

} // namespace

// Runs the checks from cheap to costly: both configs, then the checkpoint, then the tokenizer. The
// builder is created once these have passed, so most failures return before any key is set.
std::expected<GgufBuilder, std::string> build_funasr_nano(const std::filesystem::path & dir,
                                                          FileType file_type) {
    auto config = read_funasr_config(dir);
    if (!config)
        return FunasrNanoError(config.error());
    auto geometry = read_config(*config);
    if (!geometry)
        return FunasrNanoError(geometry.error());
    // References into `geometry` and, for the checkpoint below, into `checkpoint`; both locals
    // must stay in place until the end of the function.
    const SanmEncoder & e = geometry->enc;
    const WavFrontend & f = geometry->front;
    const Adaptor & ad = geometry->adaptor;
    auto llm_config = read_json_file(dir / llm_dir / "config.json");
    if (!llm_config)
        return FunasrNanoError(llm_config.error());
    auto llm = read_llm(*llm_config);
    if (!llm)
        return FunasrNanoError(llm.error());
    // The attention width per head has to be whole: 1024 over 8 heads gives 128. read_config has
    // already ruled out zero heads.
    if (llm->hidden_size % ad.n_heads != 0)
        return FunasrNanoError("the adaptor width does not split into its heads");
    // Has to come before the vocabulary is read, which allocates vocab_size pieces and casts the
    // number to an unsigned size.
    if (llm->vocab_size < 1 || llm->vocab_size > max_token_id)
        return FunasrNanoError(fmt::format("{}/config.json: vocab_size {} is outside 1..{}", llm_dir, llm->vocab_size,
                                 max_token_id));

    auto checkpoint = open_funasr_checkpoint(dir / "model.pt", nano_names(), e);
    if (!checkpoint)
        return FunasrNanoError(checkpoint.error());
    const SharedCheckpoint & model = checkpoint->model;
    const auto & index_of = checkpoint->index_of;
    // Compares source names, since the head has no name of ours. A checkpoint without the
    // embedding skips this step and is reported by the required list below.
    if (model->find(embedding_name))
        if (auto tied = require_tied_head(*model, head_name, embedding_name); !tied)
            return FunasrNanoError(tied.error());
    // A selection, not the full inventory: one or two tensors stand for each part of the model.
    std::vector<std::string> required{"enc.after_norm.weight", "enc.tp_norm.weight", "adaptor.linear1.weight",
                                      "dec.token_embd.weight", "dec.output_norm.weight"};
    // Two tensors per configured layer reveal a checkpoint with fewer layers than the config
    // declares; open_funasr_checkpoint has already refused the opposite case.
    for (const auto & layer : checkpoint->layers)
        for (const char * t : {"qkv", "fsmn"})
            required.push_back(fmt::format("{}.attn.{}.weight", layer, t));
    if (auto ok = require_ours(*checkpoint, required); !ok)
        return FunasrNanoError(ok.error());
    // at() finds its key because require_ours has just confirmed the embedding. Its first
    // dimension is the row count, which must equal vocab_size for the ids and the matrix to agree.
    const auto & embedding = model->tensors()[index_of.at("dec.token_embd.weight")].shape;
    if (embedding.empty() || embedding[0] != llm->vocab_size)
        return FunasrNanoError(fmt::format("the token embedding has {} rows for vocab_size {}",
                                 embedding.empty() ? 0 : embedding[0], llm->vocab_size));

    const std::filesystem::path llm_path = dir / llm_dir;
    auto vocab = funasr_nano_read_vocabulary(llm_path / "tokenizer.json", *llm);
    if (!vocab)
        return FunasrNanoError(vocab.error());
    auto chat_template = read_chat_template(llm_path / "tokenizer_config.json");
    if (!chat_template)
        return FunasrNanoError(chat_template.error());

    // No names are given for `vectors`, so apart from the FSMN kernels the number of dimensions
    // alone decides between vector and matrix.
    std::vector<PlannedTensor> planned = plan_tensors(*checkpoint);

    GgufBuilder w(file_type);
    w.string("general.architecture", "funasr_nano");
    // The pieces and types are moved out of the vocabulary here and must not be read again; `eos`,
    // used a few lines down, is a plain integer and is unaffected.
    w.tokens(std::move(vocab->pieces), std::move(vocab->types), std::nullopt, "gpt2");
    w.string("tokenizer.ggml.pre", "qwen2");
    w.string_array("tokenizer.ggml.merges", std::move(vocab->merges));
    w.u32("tokenizer.ggml.eos_token_id", vocab->eos);
    // The key is left out altogether when there is no template.
    if (*chat_template)
        w.string("tokenizer.chat_template", **chat_template);
    const std::string en = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.";
    // d_input is the stacked feature width from the front end, n_mels x lfr_m, and not a setting
    // of the encoder's section.
    if (auto ok = set_sizes(w, {{en + "n_blocks", e.n_blocks},
                                {en + "tp_blocks", e.tp_blocks},
                                {en + "d_model", e.d_model},
                                {en + "d_input", f.d_input},
                                {en + "n_heads", e.n_heads},
                                {en + "d_ff", e.d_ff},
                                {en + "kernel_size", e.kernel_size},
                                {en + "sanm_shift", 0}});
        !ok)
        return FunasrNanoError(ok.error());
    w.string(en + "attention_type", "sanm");
    w.boolean(en + "normalize_before", true);
    // Several of these are derived: encoder_dim is the encoder's d_model, and with an LLM width of
    // 1024 and 8 heads block_ffn_dim is 256 and d_head is 128. downsample_rate can be a constant
    // because read_config refuses other values.
    if (auto ok = set_sizes(w, {{a + "n_blocks", ad.n_blocks},
                                {a + "encoder_dim", e.d_model},
                                {a + "llm_dim", llm->hidden_size},
                                {a + "pre_ffn_dim", ad.pre_ffn_dim},
                                {a + "block_ffn_dim", llm->hidden_size / 4},
                                {a + "n_heads", ad.n_heads},
                                {a + "d_head", llm->hidden_size / ad.n_heads},
                                {a + "downsample_rate", 1}});
        !ok)
        return FunasrNanoError(ok.error());
    w.f32(a + "layer_norm_eps", adaptor_layer_norm_eps);
    w.string(a + "activation", "relu");
    w.boolean(a + "use_low_frame_rate", ad.use_low_frame_rate);
    // n_kv_heads and head_dim are the resolved values from read_llm, so the keys are present even
    // when the LLM's config omits them.
    if (auto ok = set_sizes(w, {{d + "n_layers", llm->n_layers},
                                {d + "hidden_size", llm->hidden_size},
                                {d + "intermediate_size", llm->intermediate_size},
                                {d + "n_heads", llm->n_heads},
                                {d + "n_kv_heads", llm->n_kv_heads},
                                {d + "head_dim", llm->head_dim},
                                {d + "vocab_size", llm->vocab_size},
                                {d + "max_position_embeddings", llm->max_positions}});
        !ok)
        return FunasrNanoError(ok.error());
    // Both were read as double and are narrowed to the file's 32-bit float.
    w.f32(d + "rms_norm_eps", static_cast<float>(llm->rms_norm_eps));
    w.f32(d + "rope_theta", static_cast<float>(llm->rope_theta));
    // Constant, as read_llm refuses an untied config.
    w.boolean(d + "tie_word_embeddings", true);
    w.string(d + "activation", llm->activation);
    // "none" and the false apply_cmvn agree with read_config's refusal of a cmvn_file.
    write_wav_frontend(w, f, "none");
    w.boolean("stt.frontend.apply_cmvn", false);
    // Moves the shape and source out of each entry, so `planned` is used up by this loop. An error
    // drops the partly filled builder along with the function's other locals.
    for (auto & t : planned)
        if (auto ok = w.tensor(t.name, std::move(t.shape), t.kind, std::move(t.source)); !ok)
            return FunasrNanoError(ok.error());
    return w;
}

} // namespace sonvera::model_convert
