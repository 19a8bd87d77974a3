// Granite Speech: transformers GraniteSpeechForConditionalGeneration (and the Plus class) checkpoints, as
// IBM publishes them (the `encoder.`, `projector.`, `language_model.` names save_pretrained writes) or under
// the modules' own names: the conformer encoder with its stacked key/value projection, the windowed
// Q-Former, the Granite decoder; the byte-level BPE vocabulary and the chat template.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/granite_common.h"
#include "model_convert/families/sources.h"
#include "model_convert/file_reader.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/tokenizer_json.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <set>

namespace sonvera::model_convert {
namespace {

// Turns a Granite Speech checkpoint directory into a GgufBuilder holding the settings, the
// vocabulary and the tensors. The build reads config.json, refuses settings the model file cannot
// express, and settles whether the output matrix is tied, which decides the tensors that are
// ignored and those that are required. Tensor names pass through two steps: saved prefixes become
// module names, and a rule table turns those into the names written. The builder is created once
// names, tokens and vocabulary size agree; the key writers then fill it in a fixed order and the
// tensors go in last. Failures travel back as strings in std::expected.
constexpr std::string_view enc = "model.encoder.";
constexpr std::string_view prj = "model.projector.";
constexpr std::string_view lm = "model.language_model.";

// The checkpoint names and the module names they load into.
constexpr std::pair<std::string_view, std::string_view> saved_prefixes[] = {
    {"language_model.lm_head.", "lm_head."},
    {"language_model.model.", lm},
    {"encoder.", enc},
    {"projector.", prj},
};

// Each pair is the middle of a name, between the layer number and the leaf. The checkpoint already
// holds keys and values as one to_kv matrix, so a plain rename is enough here. The batch norm
// entry is the one that needs the running_mean and running_var leaves.
constexpr std::pair<std::string_view, std::string_view> encoder_block[] = {
    {"ff1.pre_norm", "norm_ff1"},
    {"ff1.up_proj", "ff1.up"},
    {"ff1.down_proj", "ff1.down"},
    {"attn.pre_norm", "norm_attn"},
    {"attn.to_q", "attn.q"},
    {"attn.to_kv", "attn.kv"},
    {"attn.to_out", "attn.out"},
    {"attn.rel_pos_emb", "attn.rel_pos_emb"},
    {"conv.norm", "norm_conv"},
    {"conv.up_conv", "conv.pointwise1"},
    {"conv.depth_conv.conv", "conv.depthwise"},
    {"conv.batch_norm", "conv.bn"},
    {"conv.down_conv", "conv.pointwise2"},
    {"ff2.pre_norm", "norm_ff2"},
    {"ff2.up_proj", "ff2.up"},
    {"ff2.down_proj", "ff2.down"},
    {"post_norm", "norm_post"},
};
// The feed-forward rows name the query branch, intermediate_query and output_query. Their
// counterparts without the suffix, intermediate and output, are listed in ignored_texts instead,
// so a change to one list usually concerns the other.
constexpr std::pair<std::string_view, std::string_view> qformer_block[] = {
    {"attention.attention.query", "self_attn.q"},
    {"attention.attention.key", "self_attn.k"},
    {"attention.attention.value", "self_attn.v"},
    {"attention.output.dense", "self_attn.out"},
    {"attention.output.LayerNorm", "norm_self_attn"},
    {"crossattention.attention.query", "cross_attn.q"},
    {"crossattention.attention.key", "cross_attn.k"},
    {"crossattention.attention.value", "cross_attn.v"},
    {"crossattention.output.dense", "cross_attn.out"},
    {"crossattention.output.LayerNorm", "norm_cross_attn"},
    {"intermediate_query.dense", "ffn.up"},
    {"output_query.dense", "ffn.down"},
    {"output_query.LayerNorm", "norm_ffn"},
};
// These are expanded with `.weight` alone, so a bias in a decoder layer has no rule here.
constexpr std::pair<std::string_view, std::string_view> decoder_block[] = {
    {"input_layernorm", "norm_attn"}, {"post_attention_layernorm", "norm_ffn"},
    {"self_attn.q_proj", "attn.q"},   {"self_attn.k_proj", "attn.k"},
    {"self_attn.v_proj", "attn.v"},   {"self_attn.o_proj", "attn.o"},
    {"mlp.gate_proj", "ffn.gate"},    {"mlp.up_proj", "ffn.up"},
    {"mlp.down_proj", "ffn.down"},
};
// Every `{w}` rule is expanded over all four, which also yields names a linear layer does not
// have, such as a running_mean for ff1.up_proj. A rule describes a possible name; the tensors that
// must be present are listed in build_granite_speech.
constexpr std::string_view granite_speech_leaves[] = {"weight", "bias", "running_mean", "running_var"};

// Rules whose `{w}` stands for every leaf, as the Python converter expands them.
void add_rule(std::vector<std::pair<std::string, std::string>> & out, const std::string & source,
              const std::string & target) {
    // The position is taken once from the source and reused for each leaf, since every pass starts
    // from a fresh copy. A text without the placeholder, such as the projector's bare `query`
    // parameter, gives exactly one rule.
    const auto at = source.find("{w}");
    if (at == std::string::npos) {
        out.emplace_back(source, target);
        return;
    }
    for (std::string_view leaf : granite_speech_leaves) {
        std::string s = source, t = target;
        s.replace(at, 3, leaf);
        // The target must hold `{w}` whenever the source does: find would otherwise return npos
        // and replace would throw std::out_of_range. It is searched separately because the two
        // texts have different lengths before the placeholder. So `model.projector.linear.{w}` to
        // `proj.linear.{w}` gives four pairs, the first ending in `.weight` on both sides.
        t.replace(t.find("{w}"), 3, leaf);
        out.emplace_back(std::move(s), std::move(t));
    }
}

// Builds the whole table from the fixed names above and the three block lists. `{w}` is resolved
// here through add_rule, while `{i}` stays in the text as the layer number's placeholder for
// name_map_of.
std::vector<std::pair<std::string, std::string>> granite_speech_rule_texts() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string e(enc), p(prj), l(lm);
    add_rule(out, e + "input_linear.{w}", "enc.input_linear.{w}");
    add_rule(out, e + "out.{w}", "enc.ctc_proj.{w}");
    add_rule(out, e + "out_mid.{w}", "enc.ctc_bypass.{w}");
    add_rule(out, p + "query", "proj.query");
    add_rule(out, p + "linear.{w}", "proj.linear.{w}");
    add_rule(out, p + "qformer.layernorm.{w}", "proj.qformer.final_norm.{w}");
    add_rule(out, l + "embed_tokens.weight", "dec.token_embd.weight");
    add_rule(out, l + "norm.weight", "dec.output_norm.weight");
    add_rule(out, "lm_head.weight", "dec.output.weight");
    // Doubled braces come out of fmt as single ones. The pair attn.to_q, attn.q therefore becomes
    // `model.encoder.layers.{i}.attn.to_q.{w}` and `enc.blocks.{i}.attn.q.{w}`, and add_rule then
    // fills in the leaf.
    for (const auto & [src, dst] : encoder_block) {
        add_rule(out, fmt::format("{}layers.{{i}}.{}.{{w}}", e, src),
                 fmt::format("enc.blocks.{{i}}.{}.{{w}}", dst));
    }
    for (const auto & [src, dst] : qformer_block) {
        add_rule(out, fmt::format("{}qformer.encoder.layer.{{i}}.{}.{{w}}", p, src),
                 fmt::format("proj.qformer.blocks.{{i}}.{}.{{w}}", dst));
    }
    for (const auto & [src, dst] : decoder_block) {
        add_rule(out, fmt::format("{}layers.{{i}}.{}.weight", l, src),
                 fmt::format("dec.blocks.{{i}}.{}.weight", dst));
    }
    return out;
}

// The text tokens' own feed-forward of each Q-Former layer never runs: every token is a query.
std::vector<std::string> ignored_texts(bool tied) {
    // The patterns go through add_rule as both source and target, so `{w}` expands exactly as in
    // the real rules; the targets are thrown away below. Two patterns without `{w}` and three with
    // it make 2 + 3 * 4 = 14 names, 15 when the embeddings are tied.
    std::vector<std::pair<std::string, std::string>> expanded;
    const std::string e(enc), p(prj);
    for (const std::string & pattern :
         {e + "layers.{i}.conv.batch_norm.num_batches_tracked", e + "attention_dists",
          p + "qformer.encoder.layer.{i}.intermediate.dense.{w}",
          p + "qformer.encoder.layer.{i}.output.dense.{w}",
          p + "qformer.encoder.layer.{i}.output.LayerNorm.{w}"}) {
        add_rule(expanded, pattern, pattern);
    }
    // A checkpoint may store lm_head.weight even though the output shares the embedding matrix.
    // The rule table names that tensor as well, so it has to be listed here in the tied case;
    // untied, it must stay off the list because the build requires dec.output.weight.
    if (tied) {
        expanded.emplace_back("lm_head.weight", "");
    }
    std::vector<std::string> out;
    for (auto & [source, target] : expanded) {
        out.push_back(std::move(source));
    }
    return out;
}

// Brings both naming layouts to the module names the rules are written in. `encoder.out.weight`
// becomes `model.encoder.out.weight`; a name that already starts with `model.` matches no saved
// prefix and comes back unchanged. No saved prefix is the beginning of another, so the order of
// the list does not affect the result.
std::string module_name(std::string_view name) {
    for (const auto & [saved, module] : saved_prefixes) {
        if (name.starts_with(saved)) {
            return std::string(module) + std::string(name.substr(saved.size()));
        }
    }
    return std::string(name);
}

// Our name, for every tensor written, with the checkpoint's own name, in the checkpoint's order.
std::expected<std::vector<Renamed>, std::string> renamed_tensors(const CheckpointReader & ckpt, bool tied) {
    std::vector<std::string> modules;
    std::map<std::string, std::string> saved_of;
    for (const auto & t : ckpt.tensors()) {
        std::string m = module_name(t.name);
        // Two stored names can fall together, for example `encoder.out.weight` beside
        // `model.encoder.out.weight`. emplace keeps the first and reports the second, which ends
        // the conversion instead of letting one tensor silently replace the other.
        if (!saved_of.emplace(m, t.name).second) {
            return std::unexpected(fmt::format("two source tensors map to '{}'", m));
        }
        modules.push_back(std::move(m));
    }
    // The rules depend on constants alone and are built once per process. The ignored names depend
    // on `tied`, so they are made anew for each call and must not become static too.
    static const auto rules = granite_speech_rule_texts();
    const auto ignored = ignored_texts(tied);
    auto renamed = rename_all(name_map_of(rules, {ignored.begin(), ignored.end()}), modules);
    if (!renamed) {
        return std::unexpected(renamed.error());
    }
    // rename_all worked on module names, but the tensor data is stored under the checkpoint's
    // names, so each source is put back to the name it was saved with.
    for (Renamed & r : *renamed) {
        r.source = saved_of.at(r.source);
    }
    return renamed;
}

// pieces and types run in parallel and are indexed by token id, and eos is an index into them as
// well. That holds because read_tokens refuses ids with gaps.
struct Tokens {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::int64_t eos = 0;
};

// Pieces by id as a dict from piece to id gives them: an added token's id replaces its piece's.
std::expected<Tokens, std::string> read_tokens(const std::filesystem::path & path) {
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(path));
    std::vector<std::pair<std::string, std::int64_t>> by_piece;
    std::map<std::string, std::size_t> position;
    // A repeated piece keeps its first position but takes the later id, and its old id falls
    // vacant. With a = 0 and b = 1 in the vocabulary and an added b = 2, the list becomes a = 0, b
    // = 2; nothing fills id 1, so the gap check below fails.
    const auto put = [&](const std::string & piece, std::int64_t id) {
        if (auto it = position.find(piece); it != position.end()) {
            by_piece[it->second].second = id;
        } else {
            position.emplace(piece, by_piece.size());
            by_piece.emplace_back(piece, id);
        }
    };
    for (const auto & v : tok.vocab) {
        put(v.piece, v.id);
    }
    std::set<std::string> specials;
    for (const auto & added : tok.added) {
        put(added.content, added.id);
        if (added.special) {
            specials.insert(added.content);
        }
    }
    // Starting at -1 makes an empty vocabulary give zero slots. The range check has to come before
    // the allocation, because top sets its size and each id is later cast to an unsigned index.
    std::int64_t top = -1;
    for (const auto & [piece, id] : by_piece) {
        if (id < 0 || id > max_token_id) {
            return std::unexpected(fmt::format("tokenizer.json: token id {} is out of range", id));
        }
        top = std::max(top, id);
    }
    std::vector<std::optional<std::string>> slots(static_cast<std::size_t>(top + 1));
    // If two different pieces claim the same id, the one later in by_piece stays in the slot.
    for (const auto & [piece, id] : by_piece) {
        slots[static_cast<std::size_t>(id)] = piece;
    }
    Tokens out;
    for (auto & slot : slots) {
        if (!slot) {
            return std::unexpected("the tokenizer's ids have gaps");
        }
        // The type is 3 for a piece that an added token marks as special and 1 for the rest. The
        // lookup must come before the next statement, which moves the text out of the slot.
        out.types.push_back(specials.contains(*slot) ? 3 : 1);
        out.pieces.push_back(std::move(*slot));
    }
    const auto eos = std::ranges::find(out.pieces, "<|end_of_text|>");
    if (eos == out.pieces.end()) {
        return std::unexpected("tokenizer.json has no <|end_of_text|> piece");
    }
    // With no gaps, the position in pieces is the token id itself.
    out.eos = eos - out.pieces.begin();
    out.merges = std::move(tok.merges);
    return out;
}

// The error_code overload keeps a filesystem error from throwing; a path that cannot be examined
// then counts as absent.
bool file_exists(const std::filesystem::path & path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// tokenizer_config.json's template, else the one newer tokenizers save beside it.
std::expected<std::string, std::string> granite_speech_read_chat_template(const std::filesystem::path & dir) {
    std::string text;
    if (file_exists(dir / "tokenizer_config.json")) {
        JsonFile config;
        MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "tokenizer_config.json"));
        MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(config, config.root, "chat_template", ""));
    }
    // An empty template in tokenizer_config.json is treated like a missing one, so the separate
    // file still gets its turn. If neither gives text, the result is empty and the build leaves
    // the template key out.
    if (text.empty() && file_exists(dir / "chat_template.jinja")) {
        MODEL_CONVERT_TRY_ASSIGN(text, read_text_file(dir / "chat_template.jinja", max_json_file));
    }
    return text;
}

// Convolution weights are recognised by our target name, not by the checkpoint's, so renaming an
// entry of encoder_block can change its kind. `enc.blocks.0.conv.pointwise1.weight` is conv, while
// its `.bias` fails the suffix test and is classified by shape.
TensorKind granite_speech_kind_of(std::string_view name, const std::vector<std::int64_t> & shape) {
    if (name.ends_with(".weight") && (name.find(".conv.pointwise") != std::string_view::npos ||
                                      name.find(".conv.depthwise") != std::string_view::npos)) {
        return TensorKind::conv;
    }
    return default_kind(shape);
}

// Borrowed pointers into one parsed config.json. The JsonFile must outlive this struct, and all
// four have to be set before check, which dereferences them without a test.
struct Sections {
    const JsonFile * file;
    const json::Value *encoder, *projector, *text;
};

// Refuses configurations whose meaning would be lost in the model file. It writes nothing and runs
// before the checkpoint is opened, so a wrong setting fails early.
std::expected<void, std::string> check(const Sections & c, const std::filesystem::path & dir) {
    const JsonFile & f = *c.file;
    // The rate is tested for being below 1 first, so the division never meets zero. A window of 15
    // or 17 with a rate of 5 gives 3 and passes. The second branch rounds negative windows down:
    // -7 with a rate of 2 gives -((7 + 2 - 1) / 2) = -4, where plain C++ division would give -3.
    std::int64_t window = 0, rate = 0;
    MODEL_CONVERT_TRY_ASSIGN(window, int_member(f, f.root, "window_size"));
    MODEL_CONVERT_TRY_ASSIGN(rate, int_member(f, f.root, "downsample_rate"));
    // Python's floor division.
    if (rate < 1 || (window >= 0 ? window / rate : -((-window + rate - 1) / rate)) != 3) {
        return std::unexpected(
            fmt::format("window_size {} / downsample_rate {} must give the 3 learned queries", window, rate));
    }
    bool lora = false;
    MODEL_CONVERT_TRY_ASSIGN(lora, bool_member_or(f, f.root, "has_lora_adapter", false));
    // The flag alone does not stop the conversion; an adapter_config.json in the directory must
    // confirm that an adapter is really there.
    if (lora && file_exists(dir / "adapter_config.json")) {
        return std::unexpected("a LoRA adapter is not part of this model file; merge it first");
    }
    std::string text;
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(f, *c.projector, "hidden_act", "gelu"));
    if (text != "gelu") {
        return std::unexpected("the projector's activation must be gelu");
    }
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(f, *c.projector, "position_embedding_type", "absolute"));
    if (text != "absolute") {
        return std::unexpected("the projector's position embedding must be absolute");
    }
    // A block whose number the frequency does not divide has no cross-attention; the model file gives each
    // block one.
    std::int64_t frequency = 0, blocks = 0;
    MODEL_CONVERT_TRY_ASSIGN(frequency, int_member_or(f, *c.projector, "cross_attention_frequency", 1));
    MODEL_CONVERT_TRY_ASSIGN(blocks, int_member(f, *c.projector, "num_hidden_layers"));
    // Block 0 is divisible by every frequency, so a single block passes with any value from 1 up.
    // A frequency of 2 with two blocks fails because block 1 would have no cross-attention.
    if (frequency < 1 || (frequency > 1 && blocks > 1)) {
        return std::unexpected(fmt::format("cross_attention_frequency {} leaves projector blocks without "
                                           "cross-attention; the model file gives each block one",
                                           frequency));
    }
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(f, *c.text, "hidden_act", "silu"));
    if (text != "silu" && text != "swish") {
        return std::unexpected("the decoder's activation must be silu");
    }
    std::int64_t dim_head = 0, heads = 0, hidden = 0;
    MODEL_CONVERT_TRY_ASSIGN(dim_head, int_member_or(f, *c.encoder, "dim_head", 0));
    // Zero stands for an unset dim_head, in which case the width is derived from hidden and heads
    // and there is nothing to compare. When it is set, 8 heads of 128 need a hidden_dim of exactly
    // 1024.
    if (dim_head != 0) {
        MODEL_CONVERT_TRY_ASSIGN(heads, int_member(f, *c.encoder, "num_heads"));
        MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(f, *c.encoder, "hidden_dim"));
        if (dim_head * heads != hidden) {
            return std::unexpected("encoder heads times head width must equal its width");
        }
    }
    return {};
}

std::expected<void, std::string> encoder_keys(GgufBuilder & w, const JsonFile & f, const json::Value & e) {
    const std::string p = "stt.granite.encoder.";
    // The braced list is evaluated from left to right, so the keys are written in this order. All
    // three calls have run before the first result is looked at; a failure in the first does not
    // keep the others from writing to the builder.
    for (auto ok : {granite_encoder_heads(w, f, e, p),
                    copy_sizes(w, f, e, p, {{"input_dim", "input_dim"}, {"output_dim", "output_dim"}}),
                    granite_conformer_sizes(w, f, e, p)}) {
        if (!ok) {
            return ok;
        }
    }
    std::optional<std::vector<std::int64_t>> cat;
    MODEL_CONVERT_TRY_ASSIGN(cat, int_list_member(f, e, "cat_hidden_layers"));
    // A missing list and an empty one are treated alike: no key is written.
    if (cat && !cat->empty()) {
        std::vector<std::int32_t> layers;
        for (std::int64_t layer : *cat) {
            std::int32_t v = 0;
            // GGUF gets 32-bit integers here, so each layer number is narrowed through to_i32,
            // which can fail, rather than by a bare cast.
            MODEL_CONVERT_TRY_ASSIGN(v, to_i32(layer, "cat_hidden_layers"));
            layers.push_back(v);
        }
        w.i32_array(p + "cat_hidden_layers", std::move(layers));
    }
    return {};
}

// The fallbacks for hidden_act, position_embedding_type and cross_attention_frequency repeat those
// in check. Keep them equal, or the file could record a value other than the one that was checked.
std::expected<void, std::string> projector_keys(GgufBuilder & w, const JsonFile & f, const json::Value & q) {
    const std::string p = "stt.granite.projector.";
    if (auto ok = copy_sizes(w, f, q, p,
                             {{"n_layers", "num_hidden_layers"},
                              {"hidden", "hidden_size"},
                              {"intermediate", "intermediate_size"},
                              {"n_heads", "num_attention_heads"},
                              {"encoder_hidden_size", "encoder_hidden_size"}});
        !ok) {
        return ok;
    }
    std::int64_t frequency = 0, positions = 0;
    MODEL_CONVERT_TRY_ASSIGN(frequency, int_member_or(f, q, "cross_attention_frequency", 1));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member_or(f, q, "max_position_embeddings", 2048));
    if (auto ok = set_sizes(w, {{p + "cross_attn_frequency", frequency}, {p + "max_pos_emb", positions}});
        !ok) {
        return ok;
    }
    std::string text;
    double eps = 0;
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(f, q, "hidden_act", "gelu"));
    w.string(p + "hidden_act", text);
    MODEL_CONVERT_TRY_ASSIGN(eps, number_member_or(f, q, "layer_norm_eps", 1e-12));
    w.f32(p + "layer_norm_eps", static_cast<float>(eps));
    MODEL_CONVERT_TRY_ASSIGN(text, string_member_or(f, q, "position_embedding_type", "absolute"));
    w.string(p + "position_embedding_type", text);
    return {};
}

// The sizes are copied in two calls so that the head keys land between them; merging the calls
// would change the order of the keys in the file. `tied` is passed in already resolved, because
// the text section alone may not settle it.
std::expected<void, std::string> decoder_keys(GgufBuilder & w, const JsonFile & f, const json::Value & t,
                                              bool tied) {
    const std::string p = "stt.granite.decoder.";
    if (auto ok = copy_sizes(w, f, t, p,
                             {{"n_layers", "num_hidden_layers"},
                              {"hidden_size", "hidden_size"},
                              {"intermediate_size", "intermediate_size"}});
        !ok) {
        return ok;
    }
    if (auto ok = granite_text_heads(w, f, t, p); !ok) {
        return ok;
    }
    if (auto ok = copy_sizes(
            w, f, t, p,
            {{"max_position_embeddings", "max_position_embeddings"}, {"vocab_size", "vocab_size"}});
        !ok) {
        return ok;
    }
    if (auto ok = granite_text_norms(w, f, t, p); !ok) {
        return ok;
    }
    w.boolean(p + "tie_word_embeddings", tied);
    return granite_multipliers(w, f, t, p);
}

// The encoder's input is twice as wide as the mel count, so an input_dim of 160 gives 80 mels. The
// other values are fixed here and not read from the checkpoint: at 16000 Hz a window of 400
// samples is 25 ms, a hop of 160 is 10 ms, and f_max is half the sample rate.
std::expected<void, std::string> frontend_keys(GgufBuilder & w, std::int64_t input_dim) {
    const std::string p = "stt.frontend.";
    w.string(p + "type", "mel");
    if (auto ok = set_sizes(w, {{p + "num_mels", input_dim / 2}}); !ok) {
        return ok;
    }
    w.u32(p + "sample_rate", 16000);
    w.u32(p + "n_fft", 512);
    w.u32(p + "win_length", 400);
    w.u32(p + "hop_length", 160);
    w.string(p + "window", "hann_periodic");
    w.string(p + "normalize", "per_utterance");
    w.f32(p + "dither", 0.0f);
    w.f32(p + "pre_emphasis", 0.0f);
    w.f32(p + "f_min", 0.0f);
    w.f32(p + "f_max", 8000.0f);
    w.string(p + "pad_mode", "reflect");
    w.string(p + "mel_norm", "htk");
    w.boolean(p + "center", true);
    return {};
}

} // namespace

// The directory must hold config.json, tokenizer.json and the safetensors weights;
// tokenizer_config.json and chat_template.jinja may be absent.
std::expected<GgufBuilder, std::string> build_granite_speech(const std::filesystem::path & dir,
                                                             FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    Sections c{&config, nullptr, nullptr, nullptr};
    MODEL_CONVERT_TRY_ASSIGN(c.encoder, config_section(config, "encoder_config"));
    MODEL_CONVERT_TRY_ASSIGN(c.projector, config_section(config, "projector_config"));
    MODEL_CONVERT_TRY_ASSIGN(c.text, config_section(config, "text_config"));
    if (auto ok = check(c, dir); !ok) {
        return std::unexpected(ok.error());
    }
    bool tied = true;
    // The text section's value wins over the top level's, which wins over the default of true. The
    // first result serves as the second call's fallback, so the two lines cannot be swapped.
    MODEL_CONVERT_TRY_ASSIGN(tied, bool_member_or(config, config.root, "tie_word_embeddings", true));
    MODEL_CONVERT_TRY_ASSIGN(tied, bool_member_or(config, *c.text, "tie_word_embeddings", tied));

    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> tensors;
    MODEL_CONVERT_TRY_ASSIGN(tensors, renamed_tensors(*ckpt, tied));
    // A short list of tensors, one from each of the three parts, that must have been found under
    // our names. The untied output matrix joins it because nothing else could then supply the
    // decoder's output weights.
    std::vector<std::string> needed{"enc.input_linear.weight", "proj.query", "dec.token_embd.weight"};
    if (!tied) {
        needed.push_back("dec.output.weight");
    }
    if (auto ok = require_targets(tensors, needed); !ok) {
        return std::unexpected(ok.error());
    }
    Tokens tokens;
    MODEL_CONVERT_TRY_ASSIGN(tokens, read_tokens(dir / "tokenizer.json"));
    std::int64_t vocab = 0;
    MODEL_CONVERT_TRY_ASSIGN(vocab, int_member(config, *c.text, "vocab_size"));
    // The embedding matrix has one row per token, so the piece count has to match vocab_size
    // exactly. The comparison must stay ahead of w.tokens, which takes the pieces by move.
    if (static_cast<std::int64_t>(tokens.pieces.size()) != vocab) {
        return std::unexpected(
            fmt::format("{} tokenizer pieces, the decoder {}", tokens.pieces.size(), vocab));
    }
    std::string chat_template;
    MODEL_CONVERT_TRY_ASSIGN(chat_template, granite_speech_read_chat_template(dir));

    GgufBuilder w(file_type);
    w.string("general.architecture", "granite_speech");
    w.string("stt.variant", "granite-speech");
    w.string("tokenizer.ggml.model", "gpt2");
    w.string("tokenizer.ggml.pre", "granite");
    w.tokens(std::move(tokens.pieces), std::move(tokens.types), std::nullopt, "gpt2");
    // An empty list is left out, as the Python writer leaves it.
    if (!tokens.merges.empty()) {
        w.string_array("tokenizer.ggml.merges", std::move(tokens.merges));
    }
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.eos_token_id", tokens.eos}}); !ok) {
        return std::unexpected(ok.error());
    }
    if (!chat_template.empty()) {
        w.string("tokenizer.chat_template", chat_template);
    }
    for (std::string_view cap :
         {"word_timestamps", "speaker_diarization", "vocabulary", "transcript_prefix"}) {
        w.boolean(fmt::format("stt.capability.{}", cap), false);
    }
    if (auto ok = encoder_keys(w, config, *c.encoder); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = projector_keys(w, config, *c.projector); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = decoder_keys(w, config, *c.text, tied); !ok) {
        return std::unexpected(ok.error());
    }
    std::int64_t audio_token = 0, input_dim = 0;
    MODEL_CONVERT_TRY_ASSIGN(audio_token, int_member_or(config, config.root, "audio_token_id", 0));
    // audio_token_index wins over audio_token_id, and 0 is written when neither is set.
    MODEL_CONVERT_TRY_ASSIGN(audio_token,
                             int_member_or(config, config.root, "audio_token_index", audio_token));
    if (auto ok = set_sizes(w, {{"stt.granite.audio_token_id", audio_token}}); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = copy_sizes(w, config, config.root, "stt.granite.",
                             {{"downsample_rate", "downsample_rate"}, {"window_size", "window_size"}});
        !ok) {
        return std::unexpected(ok.error());
    }
    MODEL_CONVERT_TRY_ASSIGN(input_dim, int_member(config, *c.encoder, "input_dim"));
    if (auto ok = frontend_keys(w, input_dim); !ok) {
        return std::unexpected(ok.error());
    }

    // The tensors come after all keys. The list carries the checkpoint's own names as sources,
    // restored by renamed_tensors, along with our targets.
    if (auto ok = add_renamed_tensors(w, ckpt, tensors, granite_speech_kind_of); !ok) {
        return std::unexpected(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
