// Whisper: transformers WhisperForConditionalGeneration checkpoints (config.json, generation_config.json,
// model.safetensors or its shards, tokenizer.json) to our file: GELU pre-norm blocks, the head tied to the
// token embedding, the front end's Slaney filterbank and periodic Hann window written beside the weights.

#include "model_convert/audio_tables.h"
#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/sources.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/tokenizer_json.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace sonvera::model_convert {
namespace {

constexpr std::uint32_t sample_rate = 16000, n_fft = 400, hop = 160, chunk_seconds = 30;
// The multilingual vocabularies have at least this many ids.
constexpr std::int64_t multilingual_vocab = 51865;

const NameMap & whisper_names() {
    static const NameMap map(
        {
            {"model.encoder.conv1.weight", "enc.conv.0.weight"},
            {"model.encoder.conv1.bias", "enc.conv.0.bias"},
            {"model.encoder.conv2.weight", "enc.conv.1.weight"},
            {"model.encoder.conv2.bias", "enc.conv.1.bias"},
            {"model.encoder.embed_positions.weight", "enc.pos_emb.weight"},
            {"model.encoder.layer_norm.weight", "enc.final_norm.weight"},
            {"model.encoder.layer_norm.bias", "enc.final_norm.bias"},
            {"model.encoder.layers.{i}.self_attn_layer_norm.weight", "enc.blocks.{i}.norm_attn.weight"},
            {"model.encoder.layers.{i}.self_attn_layer_norm.bias", "enc.blocks.{i}.norm_attn.bias"},
            {"model.encoder.layers.{i}.self_attn.q_proj.weight", "enc.blocks.{i}.attn.q.weight"},
            {"model.encoder.layers.{i}.self_attn.q_proj.bias", "enc.blocks.{i}.attn.q.bias"},
            {"model.encoder.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"},
            {"model.encoder.layers.{i}.self_attn.v_proj.weight", "enc.blocks.{i}.attn.v.weight"},
            {"model.encoder.layers.{i}.self_attn.v_proj.bias", "enc.blocks.{i}.attn.v.bias"},
            {"model.encoder.layers.{i}.self_attn.out_proj.weight", "enc.blocks.{i}.attn.out.weight"},
            {"model.encoder.layers.{i}.self_attn.out_proj.bias", "enc.blocks.{i}.attn.out.bias"},
            {"model.encoder.layers.{i}.final_layer_norm.weight", "enc.blocks.{i}.norm_ffn.weight"},
            {"model.encoder.layers.{i}.final_layer_norm.bias", "enc.blocks.{i}.norm_ffn.bias"},
            {"model.encoder.layers.{i}.fc1.weight", "enc.blocks.{i}.ffn.fc1.weight"},
            {"model.encoder.layers.{i}.fc1.bias", "enc.blocks.{i}.ffn.fc1.bias"},
            {"model.encoder.layers.{i}.fc2.weight", "enc.blocks.{i}.ffn.fc2.weight"},
            {"model.encoder.layers.{i}.fc2.bias", "enc.blocks.{i}.ffn.fc2.bias"},
            {"model.decoder.embed_tokens.weight", "dec.token_embd.weight"},
            {"model.decoder.embed_positions.weight", "dec.pos_emb.weight"},
            {"model.decoder.layer_norm.weight", "dec.final_norm.weight"},
            {"model.decoder.layer_norm.bias", "dec.final_norm.bias"},
            {"model.decoder.layers.{i}.self_attn_layer_norm.weight", "dec.blocks.{i}.norm_self.weight"},
            {"model.decoder.layers.{i}.self_attn_layer_norm.bias", "dec.blocks.{i}.norm_self.bias"},
            {"model.decoder.layers.{i}.self_attn.q_proj.weight", "dec.blocks.{i}.self_attn.q.weight"},
            {"model.decoder.layers.{i}.self_attn.q_proj.bias", "dec.blocks.{i}.self_attn.q.bias"},
            {"model.decoder.layers.{i}.self_attn.k_proj.weight", "dec.blocks.{i}.self_attn.k.weight"},
            {"model.decoder.layers.{i}.self_attn.v_proj.weight", "dec.blocks.{i}.self_attn.v.weight"},
            {"model.decoder.layers.{i}.self_attn.v_proj.bias", "dec.blocks.{i}.self_attn.v.bias"},
            {"model.decoder.layers.{i}.self_attn.out_proj.weight", "dec.blocks.{i}.self_attn.out.weight"},
            {"model.decoder.layers.{i}.self_attn.out_proj.bias", "dec.blocks.{i}.self_attn.out.bias"},
            {"model.decoder.layers.{i}.encoder_attn_layer_norm.weight", "dec.blocks.{i}.norm_cross.weight"},
            {"model.decoder.layers.{i}.encoder_attn_layer_norm.bias", "dec.blocks.{i}.norm_cross.bias"},
            {"model.decoder.layers.{i}.encoder_attn.q_proj.weight", "dec.blocks.{i}.cross_attn.q.weight"},
            {"model.decoder.layers.{i}.encoder_attn.q_proj.bias", "dec.blocks.{i}.cross_attn.q.bias"},
            {"model.decoder.layers.{i}.encoder_attn.k_proj.weight", "dec.blocks.{i}.cross_attn.k.weight"},
            {"model.decoder.layers.{i}.encoder_attn.v_proj.weight", "dec.blocks.{i}.cross_attn.v.weight"},
            {"model.decoder.layers.{i}.encoder_attn.v_proj.bias", "dec.blocks.{i}.cross_attn.v.bias"},
            {"model.decoder.layers.{i}.encoder_attn.out_proj.weight", "dec.blocks.{i}.cross_attn.out.weight"},
            {"model.decoder.layers.{i}.encoder_attn.out_proj.bias", "dec.blocks.{i}.cross_attn.out.bias"},
            {"model.decoder.layers.{i}.final_layer_norm.weight", "dec.blocks.{i}.norm_ffn.weight"},
            {"model.decoder.layers.{i}.final_layer_norm.bias", "dec.blocks.{i}.norm_ffn.bias"},
            {"model.decoder.layers.{i}.fc1.weight", "dec.blocks.{i}.ffn.fc1.weight"},
            {"model.decoder.layers.{i}.fc1.bias", "dec.blocks.{i}.ffn.fc1.bias"},
            {"model.decoder.layers.{i}.fc2.weight", "dec.blocks.{i}.ffn.fc2.weight"},
            {"model.decoder.layers.{i}.fc2.bias", "dec.blocks.{i}.ffn.fc2.bias"},
        },
        {"proj_out.weight"});
    return map;
}

struct Geometry {
    std::int64_t d_model, num_mel_bins, encoder_layers, decoder_layers, encoder_heads, decoder_heads;
    std::int64_t encoder_ffn, decoder_ffn, max_source_positions, max_target_positions, vocab_size;
    std::vector<std::int64_t> suppress_tokens, begin_suppress_tokens, lang_ids;
};

struct Vocabulary {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    std::map<std::string, std::int64_t, std::less<>> ids;
    std::int64_t eot = 0;
};

template <typename T> std::expected<T, std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

std::expected<Vocabulary, std::string> read_vocabulary(const TokenizerJson & tok, std::int64_t vocab_size) {
    if (tok.model_type != "BPE") {
        return fail<Vocabulary>("tokenizer.json is not a BPE vocabulary");
    }
    const auto count = static_cast<std::size_t>(vocab_size);
    auto by_id = tok.pieces_by_id(count);
    Vocabulary v;
    v.types.assign(count, 1);
    for (const auto & added : tok.added) {
        if (static_cast<std::uint64_t>(added.id) < count) {
            v.types[static_cast<std::size_t>(added.id)] = 3;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (by_id[i]) {
            v.ids[*by_id[i]] = static_cast<std::int64_t>(i);
        }
    }
    const auto no_ts = v.ids.find("<|notimestamps|>");
    const auto eot = v.ids.find("<|endoftext|>");
    if (no_ts == v.ids.end() || eot == v.ids.end()) {
        return fail<Vocabulary>("tokenizer.json lacks <|notimestamps|> or <|endoftext|>");
    }
    const std::int64_t last_text = no_ts->second;
    v.pieces.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int64_t>(i);
        if (!by_id[i]) {
            // Timestamps follow <|notimestamps|>; any other hole gets a control placeholder.
            v.pieces[i] = id > last_text
                              ? fmt::format("<|{:.2f}|>", static_cast<double>(id - last_text - 1) * 0.02)
                              : fmt::format("<|unused_{}|>", i);
            v.types[i] = 3;
        } else {
            v.pieces[i] = *by_id[i];
            if (id > last_text) {
                v.types[i] = 3;
            }
        }
    }
    v.merges = tok.merges;
    v.eot = eot->second;
    return v;
}

std::expected<std::vector<std::int64_t>, std::string>
token_list(const JsonFile & config, const JsonFile & generation, std::string_view key) {
    // The config's list when it has a non-empty one, else the generation config's.
    auto from_config = int_list_member(config, config.root, key);
    if (!from_config) {
        return std::unexpected(from_config.error());
    }
    if (*from_config && !(*from_config)->empty()) {
        return **from_config;
    }
    auto from_generation = int_list_member(generation, generation.root, key);
    if (!from_generation) {
        return std::unexpected(from_generation.error());
    }
    return from_generation->value_or(std::vector<std::int64_t>{});
}

std::expected<Geometry, std::string> read_geometry(const CheckpointReader & ckpt, const JsonFile & config,
                                                   const JsonFile & generation) {
    if (auto ok = require_tensors(
            ckpt, {"model.encoder.conv1.weight", "model.encoder.layers.0.fc1.weight",
                   "model.decoder.layers.0.fc1.weight", "model.encoder.embed_positions.weight",
                   "model.decoder.embed_positions.weight", "model.decoder.embed_tokens.weight"});
        !ok) {
        return std::unexpected(ok.error());
    }
    const auto & conv = shape_of(ckpt, "model.encoder.conv1.weight");
    if (conv.size() != 3) {
        return fail<Geometry>("model.encoder.conv1.weight is not a 1-D convolution kernel");
    }
    Geometry g{};
    g.d_model = conv[0];
    g.num_mel_bins = conv[1];
    g.encoder_ffn = shape_of(ckpt, "model.encoder.layers.0.fc1.weight")[0];
    g.decoder_ffn = shape_of(ckpt, "model.decoder.layers.0.fc1.weight")[0];
    g.max_source_positions = shape_of(ckpt, "model.encoder.embed_positions.weight")[0];
    g.max_target_positions = shape_of(ckpt, "model.decoder.embed_positions.weight")[0];
    g.vocab_size = shape_of(ckpt, "model.decoder.embed_tokens.weight")[0];
    for (auto [key, out] :
         {std::pair{"encoder_layers", &g.encoder_layers}, std::pair{"decoder_layers", &g.decoder_layers},
          std::pair{"encoder_attention_heads", &g.encoder_heads},
          std::pair{"decoder_attention_heads", &g.decoder_heads}}) {
        auto v = int_member(config, config.root, key);
        if (!v) {
            return std::unexpected(v.error());
        }
        *out = *v;
    }
    for (auto [key, out] : {std::pair{"suppress_tokens", &g.suppress_tokens},
                            std::pair{"begin_suppress_tokens", &g.begin_suppress_tokens}}) {
        auto v = token_list(config, generation, key);
        if (!v) {
            return std::unexpected(v.error());
        }
        *out = std::move(*v);
    }
    if (const json::Value * langs = member(generation.root, "lang_to_id")) {
        if (!langs->is_object()) {
            return fail<Geometry>("generation_config.json: lang_to_id is not a map");
        }
        for (const auto & m : langs->as_object()) {
            if (m.value.kind() != json::Kind::unsigned_integer || m.value.as_unsigned() >= max_token_id) {
                return fail<Geometry>(
                    fmt::format("generation_config.json: language {} has no valid id", m.name));
            }
            g.lang_ids.push_back(static_cast<std::int64_t>(m.value.as_unsigned()));
        }
        std::ranges::sort(g.lang_ids);
    }
    return g;
}

TensorKind tensor_kind(std::string_view name) {
    const auto ends = [&](std::string_view tail) { return name.ends_with(tail); };
    if (name.starts_with("enc.conv.") && ends(".weight")) {
        return TensorKind::conv;
    }
    if (ends("pos_emb.weight") || name.starts_with("frontend.") || ends(".bias") ||
        name.find(".norm") != std::string_view::npos || name.find("final_norm") != std::string_view::npos) {
        return TensorKind::vector;
    }
    return TensorKind::matrix;
}

std::expected<void, std::string> write_metadata(GgufBuilder & w, const Geometry & g,
                                                const Vocabulary & vocab) {
    const auto & ids = vocab.ids;
    const bool multilingual = g.vocab_size >= multilingual_vocab;
    std::vector<std::string> languages;
    if (multilingual) {
        for (std::int64_t id : g.lang_ids) {
            if (id >= g.vocab_size || vocab.pieces[static_cast<std::size_t>(id)].size() < 4) {
                return std::unexpected(fmt::format("language id {} names no language piece", id));
            }
            const std::string & piece = vocab.pieces[static_cast<std::size_t>(id)];
            languages.push_back(piece.substr(2, piece.size() - 4));
        }
    } else {
        languages = {"en"};
    }
    for (const char * piece : {"<|startoftranscript|>", "<|startofprev|>"}) {
        if (!ids.contains(piece)) {
            return std::unexpected(fmt::format("tokenizer.json lacks {}", piece));
        }
    }
    std::vector<std::uint32_t> sizes;
    for (std::int64_t v :
         {g.encoder_layers, g.d_model, g.encoder_heads, g.encoder_ffn, g.num_mel_bins, g.max_source_positions,
          g.decoder_layers, g.decoder_heads, g.decoder_ffn, g.max_target_positions, g.vocab_size}) {
        auto u = to_u32(v, "a Whisper size");
        if (!u) {
            return std::unexpected(u.error());
        }
        sizes.push_back(*u);
    }
    const auto id = [&](std::string_view piece) {
        return static_cast<std::uint32_t>(ids.find(piece)->second);
    };
    std::vector<std::int32_t> suppress, begin_suppress;
    for (auto [from, to] :
         {std::pair{&g.suppress_tokens, &suppress}, std::pair{&g.begin_suppress_tokens, &begin_suppress}}) {
        for (std::int64_t t : *from) {
            auto v = to_i32(t, "a suppressed token");
            if (!v) {
                return std::unexpected(v.error());
            }
            to->push_back(*v);
        }
    }
    const std::string p = "stt.whisper.";
    w.string("general.architecture", "whisper");
    w.string("stt.variant", "whisper");
    w.string_array("general.languages", std::move(languages));
    w.u32(p + "encoder.n_layers", sizes[0]);
    w.u32(p + "encoder.d_model", static_cast<std::uint32_t>(g.d_model));
    w.u32(p + "encoder.n_heads", sizes[2]);
    w.u32(p + "encoder.ffn_dim", sizes[3]);
    w.u32(p + "encoder.num_mel_bins", sizes[4]);
    w.u32(p + "encoder.max_source_positions", sizes[5]);
    w.string(p + "encoder.activation", "gelu");
    w.u32(p + "decoder.n_layers", sizes[6]);
    w.u32(p + "decoder.d_model", static_cast<std::uint32_t>(g.d_model));
    w.u32(p + "decoder.n_heads", sizes[7]);
    w.u32(p + "decoder.ffn_dim", sizes[8]);
    w.u32(p + "decoder.max_target_positions", sizes[9]);
    w.u32(p + "decoder.vocab_size", sizes[10]);
    w.string(p + "decoder.activation", "gelu");
    w.boolean(p + "decoder.tie_word_embeddings", true);
    w.boolean(p + "decoder.scale_embedding", false);
    w.u32(p + "decoder_start_token_id", id("<|startoftranscript|>"));
    w.u32(p + "sot_token_id", id("<|startoftranscript|>"));
    w.u32(p + "no_timestamps_token_id", id("<|notimestamps|>"));
    w.u32(p + "prev_sot_token_id", id("<|startofprev|>"));
    if (ids.contains("<|transcribe|>")) {
        if (!ids.contains("<|translate|>")) {
            return std::unexpected("tokenizer.json has <|transcribe|> but lacks <|translate|>");
        }
        w.u32(p + "transcribe_token_id", id("<|transcribe|>"));
        w.u32(p + "translate_token_id", id("<|translate|>"));
    }
    w.i32_array(p + "suppress_tokens", std::move(suppress));
    w.i32_array(p + "begin_suppress_tokens", std::move(begin_suppress));
    w.string("stt.frontend.type", "mel");
    w.u32("stt.frontend.num_mels", sizes[4]);
    w.u32("stt.frontend.sample_rate", sample_rate);
    w.u32("stt.frontend.n_fft", n_fft);
    w.u32("stt.frontend.win_length", n_fft);
    w.u32("stt.frontend.hop_length", hop);
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "whisper_logmel");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", 8000.0f);
    w.string("stt.frontend.pad_mode", "reflect");
    w.boolean("stt.frontend.center", true);
    w.string("stt.frontend.mel_norm", "slaney");
    w.u32("stt.frontend.chunk_length", chunk_seconds);
    auto samples = to_u32(2 * g.max_source_positions * hop, "the window's samples");
    if (!samples) {
        return std::unexpected(samples.error());
    }
    w.u32("stt.frontend.n_samples", *samples);
    w.u32("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(2 * g.max_source_positions));
    w.boolean("stt.capability.lang_detect", multilingual);
    w.boolean("stt.capability.translate", multilingual);
    w.boolean("stt.capability.timestamps", true);
    w.string("tokenizer.ggml.model", "gpt2");
    w.string_array("tokenizer.ggml.tokens", vocab.pieces);
    w.i32_array("tokenizer.ggml.token_type", vocab.types);
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    w.u32("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(vocab.eot));
    w.u32("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(vocab.eot));
    return {};
}

} // namespace

std::expected<GgufBuilder, std::string> build_whisper(const std::filesystem::path & dir, FileType file_type) {
    auto config = read_json_file(dir / "config.json");
    if (!config) {
        return std::unexpected(config.error());
    }
    auto generation = read_json_file(dir / "generation_config.json");
    if (!generation) {
        return std::unexpected(generation.error());
    }
    auto tokenizer = read_tokenizer_json(dir / "tokenizer.json");
    if (!tokenizer) {
        return std::unexpected(tokenizer.error());
    }
    auto opened = open_safetensors_in(dir);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    SharedCheckpoint ckpt = std::move(*opened);
    auto geometry = read_geometry(*ckpt, *config, *generation);
    if (!geometry) {
        return std::unexpected(geometry.error());
    }
    if (ckpt->find("proj_out.weight")) {
        auto same = same_values(*ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight");
        if (!same) {
            return std::unexpected(same.error());
        }
        if (!*same) {
            return std::unexpected("proj_out.weight differs from the token embedding: the head is not tied");
        }
    }
    auto vocab = read_vocabulary(*tokenizer, geometry->vocab_size);
    if (!vocab) {
        return std::unexpected(vocab.error());
    }
    auto renamed = rename_all(whisper_names(), tensor_names(*ckpt));
    if (!renamed) {
        return std::unexpected(renamed.error());
    }

    struct Planned {
        std::string name;
        std::vector<std::int64_t> shape;
        TensorSource source;
    };
    std::vector<Planned> planned;
    for (const auto & r : *renamed) {
        const std::size_t index = *ckpt->find(r.source);
        planned.push_back({r.target, ckpt->tensors()[index].shape, read_tensor(ckpt, index)});
    }
    const auto mels = static_cast<std::size_t>(geometry->num_mel_bins);
    planned.push_back({"frontend.mel_filterbank",
                       {geometry->num_mel_bins, n_fft / 2 + 1},
                       computed(slaney_filterbank(mels, sample_rate, n_fft))});
    planned.push_back({"frontend.window", {n_fft}, computed(hann_periodic(n_fft))});
    std::ranges::sort(planned, {}, &Planned::name);

    GgufBuilder w(file_type);
    if (auto ok = write_metadata(w, *geometry, *vocab); !ok) {
        return std::unexpected(ok.error());
    }
    for (auto & t : planned) {
        const TensorKind kind = tensor_kind(t.name);
        if (auto ok = w.tensor(t.name, std::move(t.shape), kind, std::move(t.source)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
