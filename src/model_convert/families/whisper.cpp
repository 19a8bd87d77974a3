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
#include "model_convert/try_assign.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace sonvera::model_convert {
namespace {

// These front-end figures are fixed here, not read from the checkpoint. A hop of 160 samples at
// 16000 Hz is 10 ms, so a 30-second chunk gives 3000 frames. The window is as long as the
// transform, 400 samples, which yields 400 / 2 + 1 = 201 frequency bins.
constexpr std::uint32_t whisper_sample_rate = 16000, whisper_n_fft = 400, hop = 160, chunk_seconds = 30;
// Far beyond the 128 bands of the largest models.
constexpr std::int64_t whisper_max_mel_bins = 1024;
// The multilingual vocabularies have at least this many ids.
constexpr std::int64_t multilingual_vocab = 51865;

// Pairs checkpoint names with ours, {i} standing for the layer number. The k_proj entries have no
// bias, since Whisper's key projection has none. proj_out.weight sits in the second list without a
// target because the head is the token embedding. whisper_tensor_kind looks for parts such as
// "enc.conv.", ".norm" and "pos_emb.weight" in the targets, so a changed target can also change
// how a tensor is classed.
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
    // The map is a function-local static, built on the first call and then shared, so the returned
    // reference stays valid after the call.
    return map;
}

// The model's sizes as read_geometry finds them: widths, position counts and the vocabulary size
// come from tensor shapes, layer and head counts from config.json. The token lists may be empty;
// lang_ids is in ascending order.
struct WhisperGeometry {
    std::int64_t d_model, num_mel_bins, encoder_layers, decoder_layers, encoder_heads, decoder_heads;
    std::int64_t encoder_ffn, decoder_ffn, max_source_positions, max_target_positions, vocab_size;
    std::vector<std::int64_t> suppress_tokens, begin_suppress_tokens, lang_ids;
};

// pieces and types are indexed by token id and both hold exactly vocab_size entries. ids goes the
// other way but knows only pieces found in the tokenizer, not the placeholders made up for holes,
// so a successful lookup means the tokenizer really has that piece.
struct WhisperVocabulary {
    std::vector<std::string> pieces;
    std::vector<std::int32_t> types;
    std::vector<std::string> merges;
    // The transparent comparator lets a string_view be looked up without building a string first.
    std::map<std::string, std::int64_t, std::less<>> ids;
    std::int64_t eot = 0;
};

// T has to be named at the call, as it appears only in the return type and cannot be deduced from
// the message.
template <typename T> std::expected<T, std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// Builds one entry per embedding row, whatever number of pieces the tokenizer lists. It first
// indexes the known pieces, then finds <|notimestamps|> as the border between text and timestamps,
// and last fills the holes. vocab_size must already be range-checked, which read_geometry does,
// since it sizes the tables here.
std::expected<WhisperVocabulary, std::string> whisper_read_vocabulary(const TokenizerJson & tok, std::int64_t vocab_size) {
    if (tok.model_type != "BPE") {
        return fail<WhisperVocabulary>("tokenizer.json is not a BPE vocabulary");
    }
    const auto count = static_cast<std::size_t>(vocab_size);
    auto by_id = tok.pieces_by_id(count);
    WhisperVocabulary v;
    // Each id starts as an ordinary piece (1); added tokens, holes and the ids after
    // <|notimestamps|> become control tokens (3) below.
    v.types.assign(count, 1);
    for (const auto & added : tok.added) {
        // The unsigned cast turns a negative id into a huge value, so one comparison rejects both
        // ends. Added tokens beyond the embedding rows are passed over, not treated as errors.
        if (static_cast<std::uint64_t>(added.id) < count) {
            v.types[static_cast<std::size_t>(added.id)] = 3;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (by_id[i]) {
            // If two ids carry the same text, the higher id wins, because later assignments
            // overwrite earlier ones.
            v.ids[*by_id[i]] = static_cast<std::int64_t>(i);
        }
    }
    const auto no_ts = v.ids.find("<|notimestamps|>");
    const auto eot = v.ids.find("<|endoftext|>");
    // Both are needed further on: <|notimestamps|> splits the id range and is written as a key,
    // and the id of <|endoftext|> becomes the end token in the metadata.
    if (no_ts == v.ids.end() || eot == v.ids.end()) {
        return fail<WhisperVocabulary>("tokenizer.json lacks <|notimestamps|> or <|endoftext|>");
    }
    const std::int64_t last_text = no_ts->second;
    v.pieces.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int64_t>(i);
        // With <|notimestamps|> at 50363, a missing id 50364 becomes <|0.00|>, 50365 becomes
        // <|0.02|> and 51864 becomes <|30.00|>, as (51864 - 50363 - 1) * 0.02 = 30. A hole at or
        // below the border is named after its own id, which keeps the placeholders distinct from
        // one another.
        if (!by_id[i]) {
            // Timestamps follow <|notimestamps|>; any other hole gets a control placeholder.
            v.pieces[i] = id > last_text
                              ? fmt::format("<|{:.2f}|>", static_cast<double>(id - last_text - 1) * 0.02)
                              : fmt::format("<|unused_{}|>", i);
            v.types[i] = 3;
        } else {
            v.pieces[i] = *by_id[i];
            // Pieces the tokenizer does have after the border are marked as control too, even when
            // its added list leaves them out.
            if (id > last_text) {
                v.types[i] = 3;
            }
        }
    }
    v.merges = tok.merges;
    v.eot = eot->second;
    return v;
}

// int_list_member has two layers of result: the outer one carries an error, which ends the search
// at once, and the inner one may hold no list, which moves on to the next source.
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
    // With no list in either file the result is an empty list, not an error.
    return from_generation->value_or(std::vector<std::int64_t>{});
}

// Measures the weights first and asks the JSON files only for what shapes cannot tell or do not
// supply here. The first problem ends the read with its message, so a returned geometry has a
// vocabulary size and a mel band count within their limits.
std::expected<WhisperGeometry, std::string> read_geometry(const CheckpointReader & ckpt, const JsonFile & config,
                                                   const JsonFile & generation) {
    // This has to come before the shape_of calls, which hand back a shape directly and leave no
    // error to test.
    if (auto ok = require_tensors(
            ckpt, {"model.encoder.conv1.weight", "model.encoder.layers.0.fc1.weight",
                   "model.decoder.layers.0.fc1.weight", "model.encoder.embed_positions.weight",
                   "model.decoder.embed_positions.weight", "model.decoder.embed_tokens.weight"});
        !ok) {
        return std::unexpected(ok.error());
    }
    const auto & conv = shape_of(ckpt, "model.encoder.conv1.weight");
    // Both of the first two dimensions are read below, so the rank is settled beforehand.
    if (conv.size() != 3) {
        return fail<WhisperGeometry>("model.encoder.conv1.weight is not a 1-D convolution kernel");
    }
    WhisperGeometry g{};
    // PyTorch stores a convolution kernel as outputs, inputs, width: a conv1 of [512, 80, 3] means
    // a d_model of 512 and 80 mel bands.
    g.d_model = conv[0];
    g.num_mel_bins = conv[1];
    // A linear weight is stored as outputs by inputs, so the first dimension of fc1 is the
    // feed-forward width. Layer 0 speaks for all the layers.
    g.encoder_ffn = shape_of(ckpt, "model.encoder.layers.0.fc1.weight")[0];
    g.decoder_ffn = shape_of(ckpt, "model.decoder.layers.0.fc1.weight")[0];
    g.max_source_positions = shape_of(ckpt, "model.encoder.embed_positions.weight")[0];
    g.max_target_positions = shape_of(ckpt, "model.decoder.embed_positions.weight")[0];
    // The number of embedding rows, not the tokenizer's count, decides the vocabulary size;
    // whisper_read_vocabulary fills rows that have no piece.
    g.vocab_size = shape_of(ckpt, "model.decoder.embed_tokens.weight")[0];
    // The vocabulary and the filterbank are sized by these before any tensor is checked.
    if (g.vocab_size < 1 || g.vocab_size > max_token_id || g.num_mel_bins < 1 ||
        g.num_mel_bins > whisper_max_mel_bins) {
        return fail<WhisperGeometry>(fmt::format("a Whisper model of {} tokens and {} mel bands is out of range",
                                          g.vocab_size, g.num_mel_bins));
    }
    // Each key is paired with the field it fills. Head counts must come from the config: the
    // projections are d_model wide however many heads share them.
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
    // The language map is optional; without it lang_ids stays empty.
    if (const json::Value * langs = member(generation.root, "lang_to_id")) {
        if (!langs->is_object()) {
            return fail<WhisperGeometry>("generation_config.json: lang_to_id is not a map");
        }
        for (const auto & m : langs->as_object()) {
            // Requiring the unsigned kind turns away negative numbers, fractions and strings
            // before as_unsigned is called. The bound here is only the general token limit;
            // whisper_write_metadata compares the ids with the actual vocabulary.
            if (m.value.kind() != json::Kind::unsigned_integer || m.value.as_unsigned() >= max_token_id) {
                return fail<WhisperGeometry>(
                    fmt::format("generation_config.json: language {} has no valid id", m.name));
            }
            g.lang_ids.push_back(static_cast<std::int64_t>(m.value.as_unsigned()));
        }
        // Sorting makes the language list follow token ids, whatever order the JSON map has.
        std::ranges::sort(g.lang_ids);
    }
    return g;
}

// Works on the new names, so it must run after renaming. The order of tests matters little except
// for convolutions: enc.conv.0.weight is a conv, while enc.conv.0.bias falls through to vector.
// Position tables and the mel filterbank count as vectors although they have two dimensions; what
// remains, such as dec.token_embd.weight, is a matrix.
TensorKind whisper_tensor_kind(std::string_view name) {
    const auto ends = [&](std::string_view tail) { return name.ends_with(tail); };
    if (name.starts_with("enc.conv.") && ends(".weight")) {
        return TensorKind::conv;
    }
    // ".norm" finds names like dec.blocks.0.norm_cross.weight but not enc.final_norm.weight, where
    // an underscore precedes "norm", hence the separate test.
    if (ends("pos_emb.weight") || name.starts_with("frontend.") || ends(".bias") ||
        name.find(".norm") != std::string_view::npos || name.find("final_norm") != std::string_view::npos) {
        return TensorKind::vector;
    }
    return TensorKind::matrix;
}

// Adds the keys straight to the builder, so a failure halfway leaves it partly filled;
// build_whisper then returns the error and drops it.
std::expected<void, std::string> whisper_write_metadata(GgufBuilder & w, const WhisperGeometry & g,
                                                const WhisperVocabulary & vocab) {
    const auto & ids = vocab.ids;
    // An English-only Whisper vocabulary has 51864 ids, one short of the threshold.
    const bool multilingual = g.vocab_size >= multilingual_vocab;
    std::vector<std::string> languages;
    if (multilingual) {
        for (std::int64_t id : g.lang_ids) {
            // The range test must stand first, as it guards the index after it. The length test
            // keeps size() - 4 below from wrapping around on a piece too short to hold both
            // markers.
            if (id >= g.vocab_size || vocab.pieces[static_cast<std::size_t>(id)].size() < 4) {
                return std::unexpected(fmt::format("language id {} names no language piece", id));
            }
            const std::string & piece = vocab.pieces[static_cast<std::size_t>(id)];
            // Strips "<|" and "|>": "<|en|>" has 6 characters, so 2 are taken from position 2,
            // giving "en".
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
    // Dereferences the lookup without a test, so a piece must be known to exist before it is asked
    // for: the loop above covers two, whisper_read_vocabulary covers <|notimestamps|>, and the
    // transcribe pair is tested where it is used.
    const auto id = [&](std::string_view piece) {
        return static_cast<std::uint32_t>(ids.find(piece)->second);
    };
    // The file holds these lists as 32-bit integers; a token that to_i32 refuses ends the
    // conversion instead of being cut short.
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
    if (auto ok = set_sizes(w, {{p + "encoder.n_layers", g.encoder_layers},
                                {p + "encoder.d_model", g.d_model},
                                {p + "encoder.n_heads", g.encoder_heads},
                                {p + "encoder.ffn_dim", g.encoder_ffn},
                                {p + "encoder.num_mel_bins", g.num_mel_bins},
                                {p + "encoder.max_source_positions", g.max_source_positions}});
        !ok) {
        return ok;
    }
    w.string(p + "encoder.activation", "gelu");
    // The decoder gets the same d_model as the encoder, the one value read from the first
    // convolution.
    if (auto ok = set_sizes(w, {{p + "decoder.n_layers", g.decoder_layers},
                                {p + "decoder.d_model", g.d_model},
                                {p + "decoder.n_heads", g.decoder_heads},
                                {p + "decoder.ffn_dim", g.decoder_ffn},
                                {p + "decoder.max_target_positions", g.max_target_positions},
                                {p + "decoder.vocab_size", g.vocab_size}});
        !ok) {
        return ok;
    }
    w.string(p + "decoder.activation", "gelu");
    // This can be stated outright because build_whisper has already run require_tied_head.
    w.boolean(p + "decoder.tie_word_embeddings", true);
    w.boolean(p + "decoder.scale_embedding", false);
    w.u32(p + "decoder_start_token_id", id("<|startoftranscript|>"));
    w.u32(p + "sot_token_id", id("<|startoftranscript|>"));
    w.u32(p + "no_timestamps_token_id", id("<|notimestamps|>"));
    w.u32(p + "prev_sot_token_id", id("<|startofprev|>"));
    // The two task tokens are written as a pair or not at all; a vocabulary with neither is
    // accepted.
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
    w.u32("stt.frontend.num_mels", static_cast<std::uint32_t>(g.num_mel_bins)); // checked above
    w.u32("stt.frontend.sample_rate", whisper_sample_rate);
    w.u32("stt.frontend.n_fft", whisper_n_fft);
    w.u32("stt.frontend.win_length", whisper_n_fft);
    w.u32("stt.frontend.hop_length", hop);
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "whisper_logmel");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    // Half the sample rate, the highest frequency that 16000 Hz audio can carry.
    w.f32("stt.frontend.f_max", 8000.0f);
    w.string("stt.frontend.pad_mode", "reflect");
    w.boolean("stt.frontend.center", true);
    w.string("stt.frontend.mel_norm", "slaney");
    w.u32("stt.frontend.chunk_length", chunk_seconds);
    // The encoder's second convolution halves the frame rate, so each source position stands for
    // two frames: 1500 positions give 3000 frames, and 3000 * 160 = 480000 samples, which is 30
    // seconds.
    if (auto ok = set_sizes(w, {{"stt.frontend.n_samples", 2 * g.max_source_positions * hop},
                                {"stt.frontend.nb_max_frames", 2 * g.max_source_positions}});
        !ok) {
        return ok;
    }
    w.boolean("stt.capability.lang_detect", multilingual);
    w.boolean("stt.capability.translate", multilingual);
    w.boolean("stt.capability.timestamps", true);
    w.string("tokenizer.ggml.model", "gpt2");
    w.string_array("tokenizer.ggml.tokens", vocab.pieces);
    w.i32_array("tokenizer.ggml.token_type", vocab.types);
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    // <|endoftext|> serves as both the end and the beginning token.
    w.u32("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(vocab.eot));
    w.u32("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(vocab.eot));
    return {};
}

} // namespace

// Geometry comes before the vocabulary, which needs its size, and the tensors are all planned
// before the builder is made. The order of the keys and tensors in the builder is therefore
// settled here: metadata first, then tensors by name.
std::expected<GgufBuilder, std::string> build_whisper(const std::filesystem::path & dir, FileType file_type) {
    JsonFile config;
    MODEL_CONVERT_TRY_ASSIGN(config, read_json_file(dir / "config.json"));
    JsonFile generation;
    MODEL_CONVERT_TRY_ASSIGN(generation, read_json_file(dir / "generation_config.json"));
    TokenizerJson tokenizer;
    MODEL_CONVERT_TRY_ASSIGN(tokenizer, read_tokenizer_json(dir / "tokenizer.json"));
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    WhisperGeometry geometry;
    MODEL_CONVERT_TRY_ASSIGN(geometry, read_geometry(*ckpt, config, generation));
    // The head's weight is not carried over, so a checkpoint whose head differed from the
    // embedding would lose it; the check has to pass before anything is planned.
    if (auto ok = require_tied_head(*ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight"); !ok) {
        return std::unexpected(ok.error());
    }
    auto vocab = whisper_read_vocabulary(tokenizer, geometry.vocab_size);
    if (!vocab) {
        return std::unexpected(vocab.error());
    }
    auto renamed = rename_all(whisper_names(), tensor_names(*ckpt));
    if (!renamed) {
        return std::unexpected(renamed.error());
    }

    // Holds a tensor until the whole list can be sorted; the source describes where its data comes
    // from.
    struct Planned {
        std::string name;
        std::vector<std::int64_t> shape;
        TensorSource source;
    };
    std::vector<Planned> planned;
    for (const auto & r : *renamed) {
        // The renamed entries were made from this checkpoint's own tensor names, so the lookup is
        // dereferenced directly.
        const std::size_t index = *ckpt->find(r.source);
        planned.push_back({r.target, ckpt->tensors()[index].shape, read_tensor(ckpt, index)});
    }
    const auto mels = static_cast<std::size_t>(geometry.num_mel_bins);
    // One row per mel band and one column per frequency bin, for example 80 by 201. The shape must
    // agree with the number of values slaney_filterbank returns.
    planned.push_back({"frontend.mel_filterbank",
                       {geometry.num_mel_bins, whisper_n_fft / 2 + 1},
                       computed(slaney_filterbank(mels, whisper_sample_rate, whisper_n_fft))});
    planned.push_back({"frontend.window", {whisper_n_fft}, computed(hann_periodic(whisper_n_fft))});
    // Sorting places the two computed tables among the weights and makes the order independent of
    // how the checkpoint or its shards list them.
    std::ranges::sort(planned, {}, &Planned::name);

    GgufBuilder w(file_type);
    if (auto ok = whisper_write_metadata(w, geometry, *vocab); !ok) {
        return std::unexpected(ok.error());
    }
    for (auto & t : planned) {
        const TensorKind kind = whisper_tensor_kind(t.name);
        // Shape and source are moved out, so a planned entry is spent after this call; its kind
        // was worked out from the name beforehand.
        if (auto ok = w.tensor(t.name, std::move(t.shape), kind, std::move(t.source)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
