// Granite Speech 5 CTC: transformers GraniteSpeech5ForCTC checkpoints (model type granite_speech5_ctc):
// the conformer encoder with its subsampling blocks, the key and value projections stacked as attn.kv,
// the encoder's CTC projection and self-conditioning bypass, raw batch norms, the pieces from
// tokenizer.json, and the extractor's HTK filterbank and periodic Hann window.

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
#include <map>

namespace sonvera::model_convert {
namespace {

// (source, ours); `{leaf}` stands for weight and bias.
constexpr std::pair<std::string_view, std::string_view> granite5_ctc_block_rules[] = {
    {"norm_feed_forward1.{leaf}", "norm_ff1.{leaf}"},
    {"feed_forward1.linear1.{leaf}", "ff1.linear1.{leaf}"},
    {"feed_forward1.linear2.{leaf}", "ff1.linear2.{leaf}"},
    {"norm_self_att.{leaf}", "norm_attn.{leaf}"},
    {"self_attn.q_proj.weight", "attn.q.weight"},
    {"self_attn.k_proj.weight", "attn.k.weight"},
    {"self_attn.v_proj.weight", "attn.v.weight"},
    {"self_attn.o_proj.{leaf}", "attn.out.{leaf}"},
    {"self_attn.rel_pos_emb.weight", "attn.rel_pos_emb.weight"},
    {"norm_conv.{leaf}", "norm_conv.{leaf}"},
    {"conv.pointwise_lin1.{leaf}", "conv.pointwise1.{leaf}"},
    {"conv.depthwise_conv.weight", "conv.depthwise.weight"},
    {"conv.norm.weight", "conv.bn.weight"},
    {"conv.norm.bias", "conv.bn.bias"},
    {"conv.norm.running_mean", "conv.bn.running_mean"},
    {"conv.norm.running_var", "conv.bn.running_var"},
    {"conv.pointwise_lin2.{leaf}", "conv.pointwise2.{leaf}"},
    {"norm_feed_forward2.{leaf}", "norm_ff2.{leaf}"},
    {"feed_forward2.linear1.{leaf}", "ff2.linear1.{leaf}"},
    {"feed_forward2.linear2.{leaf}", "ff2.linear2.{leaf}"},
    {"norm_out.{leaf}", "norm_out.{leaf}"},
};

// Fills in the first `{leaf}`, whose six characters are replaced. A pattern without it comes back
// unchanged, which lets the caller treat both sorts of rule alike.
std::string with_leaf(std::string_view pattern, std::string_view leaf) {
    std::string out(pattern);
    if (const auto at = out.find("{leaf}"); at != std::string::npos) {
        out.replace(at, 6, leaf);
    }
    return out;
}

// The rules in the Python converter's order: the top-level tensors, then each block rule's leaves.
const std::vector<std::pair<std::string, std::string>> & granite5_ctc_rule_texts() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // rest of the program. Both the name map and the list of required tensors are made from it.
    static const auto texts = [] {
        std::vector<std::pair<std::string, std::string>> out{
            {"encoder.input_linear.weight", "enc.input_linear.weight"},
            {"encoder.input_linear.bias", "enc.input_linear.bias"},
            {"encoder.out.weight", "enc.ctc_proj.weight"},
            {"encoder.out.bias", "enc.ctc_proj.bias"},
            {"encoder.out_mid.weight", "enc.ctc_bypass.weight"},
            {"encoder.out_mid.bias", "enc.ctc_bypass.bias"},
        };
        for (const auto & [src, dst] : granite5_ctc_block_rules) {
            // A rule without the placeholder gets a single empty leaf, so the loop still runs once
            // and with_leaf leaves its text alone. Twelve rules with two leaves and nine without
            // make 33 texts per block, 39 with the six top-level ones.
            const bool leaves = src.find("{leaf}") != std::string_view::npos;
            for (std::string_view leaf : leaves ? std::vector<std::string_view>{"weight", "bias"}
                                                : std::vector<std::string_view>{""}) {
                out.emplace_back("encoder.layers.{i}." + with_leaf(src, leaf),
                                 "enc.blocks.{i}." + with_leaf(dst, leaf));
            }
        }
        return out;
    }();
    return texts;
}

// The second argument lists source names that get no target. ctc_head is among them because its
// values must equal encoder.out, which require_tied_ctc_head has to establish before this map is
// used. num_batches_tracked is a training counter of the batch norm, and the model file has no
// entry for it.
const NameMap & granite5_ctc_names() {
    static const NameMap map =
        name_map_of(granite5_ctc_rule_texts(), {"encoder.layers.{i}.conv.norm.num_batches_tracked", "ctc_head.weight",
                                   "ctc_head.bias", "encoder.attention_dists"});
    return map;
}

// The name is one of our targets. The batch norm test comes first, so everything under `.conv.bn.`
// is a vector whatever its shape. The pointwise layers are linear in this checkpoint and come out
// as matrices; of the tensors with two or more dimensions, the depthwise weight alone is conv.
TensorKind granite5_ctc_kind_of(std::string_view name, const std::vector<std::int64_t> & shape) {
    if (shape.size() < 2 || name.find(".conv.bn.") != std::string_view::npos) {
        return TensorKind::vector;
    }
    return name.ends_with("conv.depthwise.weight") ? TensorKind::conv : TensorKind::matrix;
}

// The model file has one projection for the encoder's posteriors and the head.
std::expected<void, std::string> require_tied_ctc_head(const CheckpointReader & ckpt) {
    for (std::string_view leaf : {"weight", "bias"}) {
        const std::string head = fmt::format("ctc_head.{}", leaf);
        const std::string out = fmt::format("encoder.out.{}", leaf);
        // A checkpoint without its own head has nothing to compare. A head without the matching
        // encoder.out tensor is an error, because the head itself is never written and its values
        // would be lost.
        if (!ckpt.find(head)) {
            continue;
        }
        if (!ckpt.find(out)) {
            return std::unexpected(fmt::format("source lacks tensors: {}", out));
        }
        bool same = false;
        MODEL_CONVERT_TRY_ASSIGN(same, same_values(ckpt, head, out));
        if (!same) {
            return std::unexpected(
                "ctc_head differs from encoder.out: an untied CTC head has no place in the model file");
        }
    }
    return {};
}

// pieces is indexed by token id without gaps, and both members are handed to the builder together.
struct Granite5CtcTokens {
    std::vector<std::string> pieces;
    std::string model; // "unigram" for Metaspace pieces, "gpt2" for byte-level ones
};

// Collects the pieces in id order and picks the tokenizer model from the decoder entry. Unlike the
// pieces, the decoder type is not taken from the parsed TokenizerJson, so the same file is read a
// second time as plain JSON.
std::expected<Granite5CtcTokens, std::string> granite5_ctc_read_tokens(const std::filesystem::path & path) {
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(path));
    // The count is the highest id plus one, over the vocabulary and the added tokens. Ids 0 to 99
    // with an added token 100 give 101 slots.
    std::int64_t count = 0;
    for (const auto & v : tok.vocab) {
        count = std::max(count, v.id + 1);
    }
    for (const auto & a : tok.added) {
        count = std::max(count, a.id + 1);
    }
    // The limit is tested before pieces_by_id is asked for that many slots, so one huge id cannot
    // cause a huge allocation.
    if (count > max_token_id + 1) {
        return std::unexpected(fmt::format("tokenizer.json: {} token ids is too many", count));
    }
    Granite5CtcTokens out;
    for (auto & piece : tok.pieces_by_id(static_cast<std::size_t>(count))) {
        if (!piece) {
            return std::unexpected("the tokenizer's ids have gaps");
        }
        out.pieces.push_back(std::move(*piece));
    }
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(path));
    std::string decoder;
    // A missing decoder, or one that is not an object, leaves the type empty and ends in the error
    // below. There is no default, since the two models spell their pieces differently.
    if (const json::Value * d = member(file.root, "decoder"); d != nullptr && d->is_object()) {
        MODEL_CONVERT_TRY_ASSIGN(decoder, string_member_or(file, *d, "type", ""));
    }
    if (decoder == "Metaspace") {
        out.model = "unigram";
    } else if (decoder == "ByteLevel") {
        out.model = "gpt2";
    } else {
        return std::unexpected(
            fmt::format("tokenizer decoder '{}' is neither Metaspace nor ByteLevel", decoder));
    }
    return out;
}

// The initial values are the defaults that apply when a setting is missing from
// preprocessor_config.json, so changing one here changes the converted file.
struct Granite5CtcFrontend {
    std::int64_t mels = 80, sample_rate = 16000, n_fft = 512, win = 400, hop = 160, delta = 3;
    double floor_db = 8.0;
};

// The extractor's settings, its class defaults where preprocessor_config.json leaves them out.
std::expected<Granite5CtcFrontend, std::string> granite5_ctc_read_frontend(const std::filesystem::path & dir) {
    JsonFile pre;
    MODEL_CONVERT_TRY_ASSIGN(pre, read_json_file(dir / "preprocessor_config.json"));
    // Each read passes the field's present value as its fallback. A file that sets nothing but
    // num_mel_bins = 128 thus keeps 16000 Hz, an FFT of 512, a window of 400 and a hop of 160.
    Granite5CtcFrontend f;
    MODEL_CONVERT_TRY_ASSIGN(f.mels, int_member_or(pre, pre.root, "num_mel_bins", f.mels));
    MODEL_CONVERT_TRY_ASSIGN(f.sample_rate, int_member_or(pre, pre.root, "sampling_rate", f.sample_rate));
    MODEL_CONVERT_TRY_ASSIGN(f.n_fft, int_member_or(pre, pre.root, "n_fft", f.n_fft));
    MODEL_CONVERT_TRY_ASSIGN(f.win, int_member_or(pre, pre.root, "win_length", f.win));
    MODEL_CONVERT_TRY_ASSIGN(f.hop, int_member_or(pre, pre.root, "hop_length", f.hop));
    MODEL_CONVERT_TRY_ASSIGN(f.delta, int_member_or(pre, pre.root, "delta_win_length", f.delta));
    MODEL_CONVERT_TRY_ASSIGN(f.floor_db, number_member_or(pre, pre.root, "logmel_floor_db", f.floor_db));
    // The tables are sized by these: bounded well above any real extractor.
    if (f.mels < 1 || f.mels > 1024 || f.n_fft < 2 || f.n_fft > 65536 || f.win < 1 || f.win > 65536 ||
        f.sample_rate < 2) {
        return std::unexpected("preprocessor_config.json: the filterbank or window sizes are out of range");
    }
    // Since other widths are refused here, the delta_win_length key written later is always 3.
    if (f.delta != 3) {
        return std::unexpected("only a three-frame delta is supported");
    }
    return f;
}

// Encoder settings after defaults and checks. The tensor loops rely on layers being in range, and
// head_dim already holds the derived value when the config left it out.
struct Granite5CtcEncoder {
    std::int64_t layers = 0, hidden = 0, heads = 0, head_dim = 0, vocab = 0, mels = 0;
};

// Reads the encoder section and settles values that depend on each other. `e` may be the config's
// own top level, in which case the two vocabulary reads look at the same member.
std::expected<Granite5CtcEncoder, std::string> granite5_ctc_read_encoder(const JsonFile & config, const json::Value & e) {
    Granite5CtcEncoder enc;
    std::int64_t kv_heads = 0, top_vocab = 0;
    MODEL_CONVERT_TRY_ASSIGN(enc.layers, int_member(config, e, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(enc.hidden, int_member(config, e, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(enc.heads, int_member(config, e, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(enc.head_dim, int_member_or(config, e, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(kv_heads, int_member_or(config, e, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(enc.vocab, int_member(config, e, "vocab_size"));
    MODEL_CONVERT_TRY_ASSIGN(top_vocab, int_member_or(config, config.root, "vocab_size", enc.vocab));
    MODEL_CONVERT_TRY_ASSIGN(enc.mels, int_member(config, e, "num_mel_bins"));
    // This must come before the head width is derived, because heads is the divisor there. The
    // upper bound on layers also limits the list of required names, which grows with every layer.
    if (enc.heads < 1 || enc.layers < 0 || enc.layers > 4096) {
        return std::unexpected(
            fmt::format("{}: {} heads or {} layers is out of range", config.name, enc.heads, enc.layers));
    }
    // Zero means unset. A hidden size of 1024 with 8 heads then gives a head width of 128.
    if (enc.head_dim == 0) {
        enc.head_dim = enc.hidden / enc.heads;
    }
    // An unset key/value head count, read as zero, means as many as the query heads. An explicit
    // count passes if it is the same number.
    if ((kv_heads != 0 ? kv_heads : enc.heads) != enc.heads) {
        return std::unexpected("grouped key/value heads are not supported by the model file");
    }
    // top_vocab fell back to the encoder's size when the top level does not set it, so this fails
    // only where both are given and disagree.
    if (top_vocab != enc.vocab) {
        return std::unexpected("the encoder and CTC vocabulary sizes differ");
    }
    return enc;
}

// The keys and values stacked, keys first, as one [k + v, in] matrix.
std::expected<TensorSource, std::string> stacked_kv(const SharedCheckpoint & ckpt, const std::string & k,
                                                    const std::string & v,
                                                    std::vector<std::int64_t> & shape) {
    // Both names must exist in the checkpoint, since the pointers are used without a test. The
    // build ensures this by requiring every layer's k and v targets before it looks up their
    // sources.
    const TensorInfo * ki = ckpt->info(k);
    const TensorInfo * vi = ckpt->info(v);
    if (ki->shape.size() != 2 || vi->shape.size() != 2 || ki->shape[1] != vi->shape[1]) {
        return std::unexpected(fmt::format("{} and {} are not matrices of one width", k, v));
    }
    // The shape is known from the tensor headers and handed back at once, before any values are
    // read. Two 1024 by 1024 matrices give 2048 by 1024.
    shape = {ki->shape[0] + vi->shape[0], ki->shape[1]};
    const std::size_t ik = *ckpt->find(k), iv = *ckpt->find(v);
    // The reads wait until the source is invoked, so building the list of layers does not load
    // their weights. The lambda holds its own copy of the checkpoint handle and the two indices,
    // not references to this function's locals.
    return TensorSource([ckpt, ik, iv]() -> std::expected<std::vector<float>, std::string> {
        auto keys = ckpt->read_f32(ik);
        if (!keys) {
            return keys;
        }
        auto values = ckpt->read_f32(iv);
        if (!values) {
            return values;
        }
        // The values are stored row by row, so appending the whole second matrix places its rows
        // under the first. That works only for equal widths, checked above. Swapping the order
        // would exchange keys and values without changing the shape.
        keys->insert(keys->end(), values->begin(), values->end());
        return keys;
    });
}

// Writes the settings and the vocabulary, but no tensors. The encoder's members are read before
// the first write, so a missing one fails with the builder still untouched by this function.
std::expected<void, std::string> write_keys(GgufBuilder & w, const JsonFile & config, const json::Value & e,
                                            const Granite5CtcEncoder & enc, const Granite5CtcTokens & tokens,
                                            const Granite5CtcFrontend & front) {
    const std::string p = "stt.granite5_ctc.encoder.";
    std::int64_t intermediate = 0, kernel = 0, expansion = 0, context = 0, positions = 0, blank = 0;
    MODEL_CONVERT_TRY_ASSIGN(intermediate, int_member(config, e, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(kernel, int_member(config, e, "conv_kernel_size"));
    MODEL_CONVERT_TRY_ASSIGN(expansion, int_member(config, e, "conv_expansion_factor"));
    MODEL_CONVERT_TRY_ASSIGN(context, int_member(config, e, "context_size"));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member(config, e, "max_position_embeddings"));
    std::optional<std::vector<std::int64_t>> subsample;
    MODEL_CONVERT_TRY_ASSIGN(subsample, int_list_member(config, e, "subsample_layers"));
    // The list has no default and must be present. An empty list is accepted and written as an
    // empty array.
    if (!subsample) {
        return std::unexpected(fmt::format("{} does not set subsample_layers", config.name));
    }
    // The CTC blank is the config's padding token, id 0 where none is set.
    MODEL_CONVERT_TRY_ASSIGN(blank, int_member_or(config, config.root, "pad_token_id", 0));
    w.tokens(tokens.pieces, std::nullopt, std::nullopt, tokens.model);
    // input_dim is four times the mel count: the deltas double it and stacking two frames doubles
    // it again, so 80 mels give 320. self_cond_layer is half the layer count rounded down, 8 for
    // both 16 and 17 layers.
    if (auto ok = set_sizes(w, {{p + "n_layers", enc.layers},
                                {p + "hidden", enc.hidden},
                                {p + "n_heads", enc.heads},
                                {p + "head_dim", enc.head_dim},
                                {p + "intermediate", intermediate},
                                {p + "input_dim", enc.mels * 4},
                                {p + "output_dim", enc.vocab},
                                {p + "conv_kernel_size", kernel},
                                {p + "conv_expansion", expansion},
                                {p + "context_size", context},
                                {p + "max_pos_emb", positions},
                                {p + "self_cond_layer", enc.layers / 2}});
        !ok) {
        return ok;
    }
    std::vector<std::int32_t> layers;
    for (std::int64_t layer : *subsample) {
        std::int32_t v = 0;
        MODEL_CONVERT_TRY_ASSIGN(v, to_i32(layer, "subsample_layers"));
        layers.push_back(v);
    }
    w.i32_array(p + "subsample_layers", std::move(layers));
    const std::string f = "stt.frontend.";
    if (auto ok = set_sizes(w, {{"stt.granite5_ctc.blank_id", blank}}); !ok) {
        return ok;
    }
    w.string(f + "type", "log_mel_delta");
    if (auto ok = set_sizes(w, {{f + "sample_rate", front.sample_rate},
                                {f + "num_mels", enc.mels},
                                {f + "n_fft", front.n_fft},
                                {f + "win_length", front.win},
                                {f + "hop_length", front.hop},
                                {f + "delta_win_length", front.delta},
                                {f + "stack_factor", 2}});
        !ok) {
        return ok;
    }
    w.string(f + "window", "hann_periodic");
    w.string(f + "normalize", "per_utterance");
    w.string(f + "pad_mode", "reflect");
    w.string(f + "mel_norm", "htk");
    w.f32(f + "dither", 0.0f);
    w.f32(f + "logmel_floor_db", static_cast<float>(front.floor_db));
    w.boolean(f + "deltas", true);
    return {};
}

} // namespace

// Needs config.json, preprocessor_config.json, tokenizer.json and the safetensors weights in the
// directory. Settings are read first, then tensor names are mapped and checked, then the tokenizer
// is read; the builder comes after all of these, so their failures leave no half-filled result.
std::expected<GgufBuilder, std::string> build_granite_speech5_ctc(const std::filesystem::path & dir,
                                                                  FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    // The encoder's settings may sit in their own section or directly at the top level. A missing
    // section selects the top level, while a section of the wrong type is an error instead of
    // falling back.
    const json::Value * e = member(config.root, "encoder_config");
    if (e == nullptr) {
        e = &config.root;
    } else if (!e->is_object()) {
        return std::unexpected("config.json sets encoder_config to something other than an object");
    }
    Granite5CtcEncoder enc;
    MODEL_CONVERT_TRY_ASSIGN(enc, granite5_ctc_read_encoder(config, *e));
    Granite5CtcFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, granite5_ctc_read_frontend(dir));

    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    // This comes before the renaming, which drops ctc_head without looking at its values.
    if (auto ok = require_tied_ctc_head(*ckpt); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(granite5_ctc_names(), tensor_names(*ckpt)));
    // Maps our names back to the checkpoint's, so the stacking loop can find each layer's key and
    // value tensors by the names it builds.
    std::map<std::string, std::string> source_of;
    for (const auto & r : renamed) {
        source_of[r.target] = r.source;
    }
    // Every named tensor but the keys and values, whose stacked matrix each layer gets at the end.
    std::vector<std::string> needed;
    // Expands each `{i}` rule for every layer: 16 layers require 6 + 33 * 16 = 534 tensors. The
    // separate attn.k and attn.v targets are in this list too, although they are not written under
    // those names, and the lookups in the stacking loop depend on that.
    for (const auto & [src, dst] : granite5_ctc_rule_texts()) {
        if (dst.find("{i}") == std::string::npos) {
            needed.push_back(dst);
            continue;
        }
        for (std::int64_t i = 0; i < enc.layers; ++i) {
            std::string name = dst;
            name.replace(name.find("{i}"), 3, std::to_string(i));
            needed.push_back(std::move(name));
        }
    }
    if (auto ok = require_targets(renamed, needed); !ok) {
        return std::unexpected(ok.error());
    }
    Granite5CtcTokens tokens;
    MODEL_CONVERT_TRY_ASSIGN(tokens, granite5_ctc_read_tokens(dir / "tokenizer.json"));

    GgufBuilder w(file_type);
    w.string("general.architecture", "granite_speech5_ctc");
    if (auto ok = write_keys(w, config, *e, enc, tokens, front); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<Renamed> unstacked;
    // The separate key and value matrices are held back here, because they go into the file as one
    // kv.weight per layer. The suffixes must match the targets in granite5_ctc_block_rules.
    std::ranges::copy_if(renamed, std::back_inserter(unstacked), [](const Renamed & r) {
        return !r.target.ends_with(".attn.k.weight") && !r.target.ends_with(".attn.v.weight");
    });
    if (auto ok = add_renamed_tensors(w, ckpt, unstacked, granite5_ctc_kind_of); !ok) {
        return std::unexpected(ok.error());
    }
    for (std::int64_t i = 0; i < enc.layers; ++i) {
        const std::string p = fmt::format("enc.blocks.{}.attn.", i);
        std::vector<std::int64_t> shape;
        TensorSource kv;
        // stacked_kv fills in shape, which the next statement moves into the builder, so the two
        // steps cannot be reordered. The at lookups succeed because require_targets has accepted
        // both names for each layer below enc.layers.
        MODEL_CONVERT_TRY_ASSIGN(
            kv, stacked_kv(ckpt, source_of.at(p + "k.weight"), source_of.at(p + "v.weight"), shape));
        if (auto ok = w.tensor(p + "kv.weight", std::move(shape), TensorKind::matrix, std::move(kv)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 512 gives 257, and with 80 mels
    // the filterbank is 80 by 257. It is passed as a vector although it has two dimensions, so its
    // kind is set here and not by granite5_ctc_kind_of.
    const std::int64_t bins = front.n_fft / 2 + 1;
    auto bank = htk_filterbank(static_cast<std::size_t>(front.mels), static_cast<double>(front.sample_rate),
                               static_cast<std::size_t>(front.n_fft));
    if (auto ok = w.tensor("frontend.mel_filterbank", {front.mels, bins}, TensorKind::vector,
                           computed(std::move(bank)));
        !ok) {
        return std::unexpected(ok.error());
    }
    // The stored window has win_length samples, 400 by default, and is not padded to the FFT size.
    if (auto ok = w.tensor("frontend.window", {front.win}, TensorKind::vector,
                           computed(hann_periodic(static_cast<std::size_t>(front.win))));
        !ok) {
        return std::unexpected(ok.error());
    }
    return w;
}

} // namespace sonvera::model_convert
