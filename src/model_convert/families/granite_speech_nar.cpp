// Granite Speech NAR (no transformers class): a state dict with the prefixes `encoder.` (transformers'
// GraniteSpeechCTCEncoder), `bpe_head.` (the BPE-CTC Linear), `projector.` (the windowed Q-Former) and
// `language_model.` (GraniteForCausalLM, its head tied), config.json with the three sections, and
// tokenizer.json. No front-end tensors: the loader builds the HTK filterbank and the window.

#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/granite_common.h"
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

// Turns a Granite Speech NAR checkpoint directory into a filled GgufBuilder, or an error string.
// The tables here are expanded into rename rules, which become the NameMap that checked_tensors
// applies to the checkpoint's tensor names. build_granite_speech_nar reads config.json and
// tokenizer.json, checks them against each other, then opens the checkpoint and checks its
// tensors. The writer is created only after that, and it takes the metadata keys first and the
// renamed tensors last. GraniteNarSections passes the parsed config sections between the steps.
constexpr std::pair<std::string_view, std::string_view> granite_nar_encoder_block[] = {
    {"ff1.pre_norm", "norm_ff1"},
    {"ff1.up_proj", "ff1_up"},
    {"ff1.down_proj", "ff1_down"},
    {"attn.pre_norm", "norm_attn"},
    {"attn.to_q", "attn_q"},
    {"attn.to_kv", "attn_kv"},
    {"attn.to_out", "attn_out"},
    {"attn.rel_pos_emb", "attn_rel_pos_emb"},
    {"conv.norm", "norm_conv"},
    {"conv.up_conv", "conv_pointwise1"},
    {"conv.depth_conv.conv", "conv_depthwise"},
    {"conv.batch_norm", "conv_bn"},
    {"conv.down_conv", "conv_pointwise2"},
    {"ff2.pre_norm", "norm_ff2"},
    {"ff2.up_proj", "ff2_up"},
    {"ff2.down_proj", "ff2_down"},
    {"post_norm", "norm_post"},
};
// Crossed with all 17 rows of the table above, which gives 68 rules, including pairs such as
// norm_ff1.running_mean that a layer norm does not have. A rule is therefore no promise that its
// tensor exists; checked_tensors tests presence separately.
constexpr std::string_view encoder_leaves[] = {"weight", "bias", "running_mean", "running_var"};
constexpr std::string_view linear_leaves[] = {"weight", "bias"};
// These names are the same on both sides apart from the prefix. The {i} in the last entry has
// single braces because the string reaches fmt::format as an argument, where braces are copied as
// they stand; in a format string it must be written {{i}}.
constexpr std::string_view projector_parts[] = {"layer_projector", "out_norm", "out_linear",
                                                "layer_norms.{i}"};
constexpr std::string_view projector_block[] = {"norm_attn",    "cross_attn_q", "cross_attn_k",
                                                "cross_attn_v", "cross_attn_o", "norm_ffn",
                                                "ffn_fc1",      "ffn_fc2"};
// Expanded with the weight leaf only, so a bias in a decoder layer has no rule here.
constexpr std::pair<std::string_view, std::string_view> granite_nar_decoder_block[] = {
    {"input_layernorm", "norm_attn"}, {"post_attention_layernorm", "norm_ffn"},
    {"self_attn.q_proj", "attn.q"},   {"self_attn.k_proj", "attn.k"},
    {"self_attn.v_proj", "attn.v"},   {"self_attn.o_proj", "attn.o"},
    {"mlp.gate_proj", "ffn.gate"},    {"mlp.up_proj", "ffn.up"},
    {"mlp.down_proj", "ffn.down"},
};
// Both are source names. The embedding is kept under a new name, while the head gets no target and
// is only compared with the embedding.
constexpr std::string_view embedding = "language_model.model.embed_tokens.weight";
constexpr std::string_view head = "language_model.lm_head.weight";

// The rules in the Python converter's order.
const std::vector<std::pair<std::string, std::string>> & granite_nar_rule_texts() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for callers.
    static const auto texts = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto & [src, dst] :
             {std::pair{"encoder.input_linear", "enc.input_linear"}, std::pair{"encoder.out", "enc.ctc_proj"},
              std::pair{"encoder.out_mid", "enc.ctc_bypass"}, std::pair{"bpe_head", "enc.ctc_bpe"}}) {
            for (std::string_view x : linear_leaves) {
                out.emplace_back(fmt::format("{}.{}", src, x), fmt::format("{}.{}", dst, x));
            }
        }
        for (const auto & [src, dst] : granite_nar_encoder_block) {
            for (std::string_view x : encoder_leaves) {
                // The doubled braces leave a literal {i} in the result. For the attn.to_q row and
                // the weight leaf the rule reads encoder.layers.{i}.attn.to_q.weight to
                // enc.blocks.{i}.attn_q.weight, and one rule covers each layer number.
                out.emplace_back(fmt::format("encoder.layers.{{i}}.{}.{}", src, x),
                                 fmt::format("enc.blocks.{{i}}.{}.{}", dst, x));
            }
        }
        for (std::string_view part : projector_parts) {
            for (std::string_view x : linear_leaves) {
                out.emplace_back(fmt::format("projector.{}.{}", part, x), fmt::format("prj.{}.{}", part, x));
            }
        }
        // These two are bare tensors without a weight or bias leaf, so they are added outside the
        // loops. granite_nar_kind_of tests for their target names, so a rename here must be
        // repeated there.
        out.emplace_back("projector.query", "prj.query");
        out.emplace_back("projector.window_positions", "prj.window_positions");
        for (std::string_view part : projector_block) {
            for (std::string_view x : linear_leaves) {
                out.emplace_back(fmt::format("projector.blocks.{{i}}.{}.{}", part, x),
                                 fmt::format("prj.blocks.{{i}}.{}.{}", part, x));
            }
        }
        out.emplace_back(std::string(embedding), "dec.token_embd.weight");
        out.emplace_back("language_model.model.norm.weight", "dec.output_norm.weight");
        for (const auto & [src, dst] : granite_nar_decoder_block) {
            out.emplace_back(fmt::format("language_model.model.layers.{{i}}.{}.weight", src),
                             fmt::format("dec.blocks.{{i}}.{}.weight", dst));
        }
        return out;
    }();
    return texts;
}

const NameMap & granite_nar_names() {
    // The second list holds source names that have no target: the batch-norm step counter, the
    // attention distances and the tied head. Because the head is left out at this point,
    // checked_tensors has to compare it with the embedding before it applies the map.
    static const NameMap map =
        name_map_of(granite_nar_rule_texts(), {"encoder.layers.{i}.conv.batch_norm.num_batches_tracked",
                                   "encoder.attention_dists", head});
    return map;
}

// Picks the storage kind from the target name and the shape. The rank test comes first, so
// one-dimensional tensors such as enc.blocks.0.conv_bn.weight are vectors even though their names
// contain ".conv_". Of the rest, enc.blocks.0.conv_depthwise.weight is a convolution and
// enc.blocks.0.attn_q.weight a matrix. The query and the window positions are vectors whatever
// their rank.
TensorKind granite_nar_kind_of(std::string_view name, const std::vector<std::int64_t> & shape) {
    if (shape.size() < 2 || name == "prj.query" || name == "prj.window_positions") {
        return TensorKind::vector;
    }
    return name.find(".conv_") != std::string_view::npos ? TensorKind::conv : TensorKind::matrix;
}

// The pieces in id order: a Unigram list as listed, a vocabulary map by id (every id below its size).
std::expected<std::vector<std::string>, std::string> granite_nar_read_pieces(const std::filesystem::path & path) {
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(path));
    std::vector<VocabEntry> vocab = std::move(tok.vocab);
    // The position in the result must equal the id, so the entries are ordered by id before the
    // check below walks them.
    std::ranges::stable_sort(vocab, {}, &VocabEntry::id);
    std::vector<std::string> pieces;
    for (auto & v : vocab) {
        // The next id must equal the number of pieces taken so far. Ids 0, 1, 3 stop at 3 because
        // two pieces are held, and a duplicate as in 0, 1, 1 or a negative id stops in the same
        // way.
        if (v.id != static_cast<std::int64_t>(pieces.size())) {
            return std::unexpected("the tokenizer's ids have gaps");
        }
        pieces.push_back(std::move(v.piece));
    }
    return pieces;
}

// Borrowed pointers into the config that build_granite_speech_nar holds as a local. They own
// nothing, so that config must outlive each use of this struct.
struct GraniteNarSections {
    const JsonFile * file;
    const json::Value *encoder, *projector, *text;
};

// Reads the optional layer_indices list from the config root. An absent list becomes the single
// entry -1, while a list that is present but empty stays empty. The result is written as an
// encoder key, and its length becomes the projector's num_encoder_layers, so both callers must be
// given the same vector.
std::expected<std::vector<std::int32_t>, std::string> layer_indices(const JsonFile & f) {
    std::optional<std::vector<std::int64_t>> listed;
    MODEL_CONVERT_TRY_ASSIGN(listed, int_list_member(f, f.root, "layer_indices"));
    std::vector<std::int32_t> out;
    for (std::int64_t i : listed.value_or(std::vector<std::int64_t>{-1})) {
        std::int32_t v = 0;
        // The array is stored with 32-bit entries, so a value that does not fit is an error and
        // not cut short.
        MODEL_CONVERT_TRY_ASSIGN(v, to_i32(i, "layer_indices"));
        out.push_back(v);
    }
    return out;
}

// Writes the encoder's keys. Most sizes come from the encoder section, but the pool window and the
// blank id sit at the config root, and bpe_dim is passed in because it is taken from a tensor's
// shape.
std::expected<void, std::string> granite_nar_encoder_keys(GgufBuilder & w, const GraniteNarSections & c, std::int64_t bpe_dim,
                                              const std::vector<std::int32_t> & indices) {
    const JsonFile & f = *c.file;
    const json::Value & e = *c.encoder;
    const std::string p = "stt.granite_nar.encoder.";
    std::int64_t layers = 0, pool = 0, blank = 0;
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(f, e, "num_layers"));
    MODEL_CONVERT_TRY_ASSIGN(pool, int_member(f, f.root, "bpe_pool_window"));
    MODEL_CONVERT_TRY_ASSIGN(blank, int_member_or(f, f.root, "bpe_blank_id", 0));
    // The braced list is evaluated in full, left to right, before the loop body runs. Later groups
    // are thus written even when an earlier one fails, and the loop returns the first error; the
    // caller then drops the whole builder. self_cond_layer is a whole-number half: 16 layers give
    // 8, and 17 also give 8.
    for (auto ok : {granite_encoder_heads(w, f, e, p),
                    copy_sizes(w, f, e, p, {{"input_dim", "input_dim"}, {"output_dim", "output_dim"}}),
                    set_sizes(w, {{p + "bpe_output_dim", bpe_dim},
                                  {p + "bpe_pool_window", pool},
                                  {p + "bpe_blank_id", blank},
                                  {p + "self_cond_layer", layers / 2}}),
                    granite_conformer_sizes(w, f, e, p)}) {
        if (!ok) {
            return ok;
        }
    }
    w.i32_array(p + "layer_indices", indices);
    return {};
}

// Gathers the projector's keys from three places: its own section, the config root for the window
// and downsampling sizes, and the text section for llm_dim, the width the projector has to
// deliver.
std::expected<void, std::string> granite_nar_projector_keys(GgufBuilder & w, const GraniteNarSections & c,
                                                const std::vector<std::int32_t> & indices) {
    const JsonFile & f = *c.file;
    const std::string p = "stt.granite_nar.projector.";
    // In each pair the first name is the suffix of the written key and the second the config
    // member it is read from, so hidden_size is stored as hidden.
    if (auto ok = copy_sizes(w, f, *c.projector, p,
                             {{"n_layers", "num_layers"},
                              {"hidden", "hidden_size"},
                              {"mlp_ratio", "mlp_ratio"},
                              {"n_heads", "num_heads"},
                              {"encoder_dim", "encoder_dim"}});
        !ok) {
        return ok;
    }
    // Counts the listed encoder layers, not the depth of the encoder: the default list {-1} gives
    // 1.
    if (auto ok = set_sizes(w, {{p + "num_encoder_layers", static_cast<std::int64_t>(indices.size())}});
        !ok) {
        return ok;
    }
    if (auto ok = copy_sizes(w, f, f.root, p,
                             {{"block_size", "window_size"}, {"downsample_rate", "downsample_rate"}});
        !ok) {
        return ok;
    }
    if (auto ok = copy_sizes(w, f, *c.text, p, {{"llm_dim", "hidden_size"}}); !ok) {
        return ok;
    }
    double eps = 0;
    MODEL_CONVERT_TRY_ASSIGN(eps, number_member_or(f, *c.projector, "layer_norm_eps", 1e-6));
    w.f32(p + "layernorm_eps", static_cast<float>(eps));
    // These three flags are constants of this model file and are not looked up in config.json.
    w.boolean(p + "attn_bias", true);
    w.boolean(p + "mlp_bias", true);
    w.boolean("stt.granite_nar.scale_projected_embeddings", true);
    return {};
}

std::expected<void, std::string> text_keys(GgufBuilder & w, const JsonFile & f, const json::Value & t,
                                           std::int64_t bos, std::int64_t eos) {
    const std::string p = "stt.granite_nar.text.";
    if (auto ok = copy_sizes(w, f, t, p,
                             {{"n_layers", "num_hidden_layers"},
                              {"hidden", "hidden_size"},
                              {"intermediate", "intermediate_size"}});
        !ok) {
        return ok;
    }
    for (auto ok : {granite_text_heads(w, f, t, p), granite_text_norms(w, f, t, p),
                    copy_sizes(w, f, t, p, {{"max_position_embeddings", "max_position_embeddings"}})}) {
        if (!ok) {
            return ok;
        }
    }
    // May be a constant because checked_tensors has already run: the checkpoint either has no
    // separate head or has one equal to the embedding.
    w.boolean(p + "tie_word_embeddings", true);
    if (auto ok = copy_sizes(w, f, t, p, {{"vocab_size", "vocab_size"}}); !ok) {
        return ok;
    }
    if (auto ok = granite_multipliers(w, f, t, p); !ok) {
        return ok;
    }
    // bos and eos come from the caller, which writes the same values under the tokenizer keys, so
    // the two places agree. The pad id is fixed at 0.
    return set_sizes(w, {{p + "bos_id", bos}, {p + "eos_id", eos}, {p + "pad_id", 0}});
}

std::expected<void, std::string> granite_nar_frontend_keys(GgufBuilder & w, const JsonFile & f, const json::Value & e) {
    std::int64_t input_dim = 0;
    MODEL_CONVERT_TRY_ASSIGN(input_dim, int_member(f, e, "input_dim"));
    const std::string p = "stt.frontend.";
    w.string(p + "type", "log_mel");
    // Only the mel count depends on the config: the encoder's input is twice as wide as one mel
    // frame, so an input_dim of 160 gives 80 bands. The rest is fixed; at 16000 Hz a window of 400
    // samples lasts 25 ms and a hop of 160 lasts 10 ms.
    if (auto ok = set_sizes(w, {{p + "sample_rate", 16000},
                                {p + "num_mels", input_dim / 2},
                                {p + "n_fft", 512},
                                {p + "win_length", 400},
                                {p + "hop_length", 160}});
        !ok) {
        return ok;
    }
    w.string(p + "window", "hann_periodic");
    w.string(p + "normalize", "per_utterance");
    w.string(p + "pad_mode", "reflect");
    w.string(p + "mel_norm", "htk");
    return {};
}

// Returns the renamed tensor list once the checkpoint has passed its checks. The order matters:
// the embedding must exist before the head can be compared with it, and the head must be compared
// before the rename leaves it out.
std::expected<std::vector<Renamed>, std::string> checked_tensors(const CheckpointReader & ckpt,
                                                                 const GraniteNarSections & c) {
    if (!ckpt.find(embedding)) {
        return std::unexpected(fmt::format("source lacks tensors: {}", embedding));
    }
    // A checkpoint may omit the tied head. If it is stored, its values must match the embedding,
    // since the output keeps just one of the two and another head would be lost.
    if (ckpt.find(head)) {
        bool same = false;
        MODEL_CONVERT_TRY_ASSIGN(same, same_values(ckpt, head, embedding));
        if (!same) {
            return std::unexpected("the language-model head is not tied to the token embedding");
        }
    }
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(granite_nar_names(), tensor_names(ckpt)));
    std::int64_t enc_layers = 0, text_layers = 0;
    MODEL_CONVERT_TRY_ASSIGN(enc_layers, int_member(*c.file, *c.encoder, "num_layers"));
    MODEL_CONVERT_TRY_ASSIGN(text_layers, int_member(*c.file, *c.text, "num_hidden_layers"));
    // A sample, not the full list: the tensors outside the blocks, then one tensor for each block,
    // which is enough to notice a missing layer. The BPE head is not in it, and bpe_dim stays 0
    // when that head is absent.
    std::vector<std::string> need{
        "enc.input_linear.weight", "enc.ctc_proj.weight",   "enc.ctc_bypass.weight", "prj.query",
        "prj.window_positions",    "dec.token_embd.weight", "dec.output_norm.weight"};
    // The cap of 4096 keeps an absurd layer count in the config from growing this list without
    // bound. A count of zero or less adds nothing.
    for (std::int64_t i = 0; i < enc_layers && i < 4096; ++i) {
        need.push_back(fmt::format("enc.blocks.{}.conv_bn.running_var", i));
    }
    for (std::int64_t i = 0; i < text_layers && i < 4096; ++i) {
        need.push_back(fmt::format("dec.blocks.{}.ffn.down.weight", i));
    }
    if (auto ok = require_targets(renamed, need); !ok) {
        return std::unexpected(ok.error());
    }
    return renamed;
}

} // namespace

std::expected<GgufBuilder, std::string> build_granite_speech_nar(const std::filesystem::path & dir,
                                                                 FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    GraniteNarSections c{&config, nullptr, nullptr, nullptr};
    MODEL_CONVERT_TRY_ASSIGN(c.encoder, config_section(config, "encoder_config"));
    MODEL_CONVERT_TRY_ASSIGN(c.projector, config_section(config, "projector_config"));
    MODEL_CONVERT_TRY_ASSIGN(c.text, config_section(config, "text_config"));
    std::vector<std::string> pieces;
    MODEL_CONVERT_TRY_ASSIGN(pieces, granite_nar_read_pieces(dir / "tokenizer.json"));
    std::int64_t vocab = 0, bos = 0, eos = 0;
    MODEL_CONVERT_TRY_ASSIGN(vocab, int_member(config, *c.text, "vocab_size"));
    MODEL_CONVERT_TRY_ASSIGN(bos, int_member_or(config, *c.text, "bos_token_id", 0));
    MODEL_CONVERT_TRY_ASSIGN(eos, int_member_or(config, *c.text, "eos_token_id", 0));
    // Compared before the checkpoint is opened, so a tokenizer that belongs to another model is
    // refused early. Each row of the token embedding needs its piece.
    if (static_cast<std::int64_t>(pieces.size()) != vocab) {
        return std::unexpected(
            fmt::format("the tokenizer has {} pieces, the language model {}", pieces.size(), vocab));
    }
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> tensors;
    MODEL_CONVERT_TRY_ASSIGN(tensors, checked_tensors(*ckpt, c));
    std::vector<std::int32_t> indices;
    MODEL_CONVERT_TRY_ASSIGN(indices, layer_indices(config));
    std::int64_t bpe_dim = 0;
    for (const auto & r : tensors) {
        if (r.target == "enc.ctc_bpe.weight") {
            const auto & shape = shape_of(*ckpt, r.source);
            // A Linear weight is stored as outputs by inputs, so the first dimension is the number
            // of BPE classes.
            bpe_dim = shape.empty() ? 0 : shape[0];
        }
    }

    GgufBuilder w(file_type);
    w.string("general.architecture", "granite_speech_nar");
    // Moves the pieces away; the size check above was their last use.
    w.tokens(std::move(pieces));
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.bos_token_id", bos}, {"tokenizer.ggml.eos_token_id", eos}});
        !ok) {
        return std::unexpected(ok.error());
    }
    // As in the encoder keys, all four groups run before the first result is looked at, and the
    // first error in list order is returned.
    for (auto ok : {granite_nar_encoder_keys(w, c, bpe_dim, indices), granite_nar_projector_keys(w, c, indices),
                    text_keys(w, config, *c.text, bos, eos), granite_nar_frontend_keys(w, config, *c.encoder)}) {
        if (!ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = add_renamed_tensors(w, ckpt, tensors, granite_nar_kind_of); !ok) {
        return std::unexpected(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
