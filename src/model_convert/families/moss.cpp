// MOSS Transcribe-Diarize: transformers MossTranscribeDiarizeForConditionalGeneration checkpoints
// (config.json, model.safetensors or its shards, preprocessor_config.json, tokenizer.json): the Whisper-style
// encoder, the adaptor over audio_merge_size merged frames, the Qwen3 decoder with its head tied to the token
// embedding, and the prompt as token lists of the chat layout, encoded here with the tokenizer's own BPE.

#include "model_convert/audio_tables.h"
#include "model_convert/byte_level_bpe.h"
#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/byte_level_vocab.h"
#include "model_convert/families/sources.h"
#include "model_convert/families/voxtral_common.h"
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

// Both limits bound the filterbank that moss_read_frontend allocates: at most 1024 bands of 32769
// bins.
constexpr std::int64_t max_mel_bins = 1024, max_n_fft = 1 << 16;
// The processor's defaults.
constexpr float tokens_per_second = 12.5f;
// In seconds. At 12.5 audio tokens per second, two seconds span exactly 25 tokens.
constexpr std::uint32_t marker_every = 2;
// Stored twice by write_metadata: as text, and as tokens inside the prompt suffix. Both come from
// this constant, so they stay in step.
constexpr std::string_view instruction = "Transcribe the audio with speaker tags and timestamps.";
// Passed to read_byte_level_vocab. All but <|audio_pad|> are spelled out again in write_metadata,
// for the prompt and the end and padding ids, so a changed spelling has to be changed there too.
constexpr std::string_view control_pieces[] = {"<|endoftext|>",   "<|im_start|>",  "<|im_end|>",
                                               "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"};
// The only pre-tokenizer the prompt encoder splits as: Qwen2's.
constexpr std::string_view qwen2_pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Source name on the left, written name on the right, with {i} standing for the block number so
// that one rule serves every layer. build_moss compares some written names literally, to find
// required tensors and to choose the tensor kind; renaming a target here means changing it there
// as well. The decoder rules have no biases, which is why check_config refuses a decoder that uses
// them.
const NameRule moss_rules[] = {
    {"model.audio_tower.conv1.weight", "enc.conv.0.weight"},
    {"model.audio_tower.conv1.bias", "enc.conv.0.bias"},
    {"model.audio_tower.conv2.weight", "enc.conv.1.weight"},
    {"model.audio_tower.conv2.bias", "enc.conv.1.bias"},
    {"model.audio_tower.embed_positions.weight", "enc.pos_emb.weight"},
    {"model.audio_tower.layer_norm.weight", "enc.final_norm.weight"},
    {"model.audio_tower.layer_norm.bias", "enc.final_norm.bias"},
    {"model.multi_modal_projector.linear_1.weight", "adaptor.fc1.weight"},
    {"model.multi_modal_projector.linear_1.bias", "adaptor.fc1.bias"},
    {"model.multi_modal_projector.linear_2.weight", "adaptor.fc2.weight"},
    {"model.multi_modal_projector.linear_2.bias", "adaptor.fc2.bias"},
    {"model.multi_modal_projector.norm.weight", "adaptor.norm_out.weight"},
    {"model.multi_modal_projector.norm.bias", "adaptor.norm_out.bias"},
    {"model.language_model.embed_tokens.weight", "dec.token_embd.weight"},
    {"model.language_model.norm.weight", "dec.output_norm.weight"},
    {"model.audio_tower.layers.{i}.self_attn_layer_norm.weight", "enc.blocks.{i}.norm_attn.weight"},
    {"model.audio_tower.layers.{i}.self_attn_layer_norm.bias", "enc.blocks.{i}.norm_attn.bias"},
    {"model.audio_tower.layers.{i}.self_attn.q_proj.weight", "enc.blocks.{i}.attn.q.weight"},
    {"model.audio_tower.layers.{i}.self_attn.q_proj.bias", "enc.blocks.{i}.attn.q.bias"},
    {"model.audio_tower.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"},
    {"model.audio_tower.layers.{i}.self_attn.k_proj.bias", "enc.blocks.{i}.attn.k.bias"},
    {"model.audio_tower.layers.{i}.self_attn.v_proj.weight", "enc.blocks.{i}.attn.v.weight"},
    {"model.audio_tower.layers.{i}.self_attn.v_proj.bias", "enc.blocks.{i}.attn.v.bias"},
    {"model.audio_tower.layers.{i}.self_attn.out_proj.weight", "enc.blocks.{i}.attn.out.weight"},
    {"model.audio_tower.layers.{i}.self_attn.out_proj.bias", "enc.blocks.{i}.attn.out.bias"},
    {"model.audio_tower.layers.{i}.final_layer_norm.weight", "enc.blocks.{i}.norm_ffn.weight"},
    {"model.audio_tower.layers.{i}.final_layer_norm.bias", "enc.blocks.{i}.norm_ffn.bias"},
    {"model.audio_tower.layers.{i}.fc1.weight", "enc.blocks.{i}.ffn.fc1.weight"},
    {"model.audio_tower.layers.{i}.fc1.bias", "enc.blocks.{i}.ffn.fc1.bias"},
    {"model.audio_tower.layers.{i}.fc2.weight", "enc.blocks.{i}.ffn.fc2.weight"},
    {"model.audio_tower.layers.{i}.fc2.bias", "enc.blocks.{i}.ffn.fc2.bias"},
    {"model.language_model.layers.{i}.input_layernorm.weight", "dec.blocks.{i}.norm_attn.weight"},
    {"model.language_model.layers.{i}.post_attention_layernorm.weight", "dec.blocks.{i}.norm_ffn.weight"},
    {"model.language_model.layers.{i}.self_attn.q_proj.weight", "dec.blocks.{i}.attn.q.weight"},
    {"model.language_model.layers.{i}.self_attn.k_proj.weight", "dec.blocks.{i}.attn.k.weight"},
    {"model.language_model.layers.{i}.self_attn.v_proj.weight", "dec.blocks.{i}.attn.v.weight"},
    {"model.language_model.layers.{i}.self_attn.o_proj.weight", "dec.blocks.{i}.attn.o.weight"},
    {"model.language_model.layers.{i}.self_attn.q_norm.weight", "dec.blocks.{i}.attn.q_norm.weight"},
    {"model.language_model.layers.{i}.self_attn.k_norm.weight", "dec.blocks.{i}.attn.k_norm.weight"},
    {"model.language_model.layers.{i}.mlp.gate_proj.weight", "dec.blocks.{i}.ffn.gate.weight"},
    {"model.language_model.layers.{i}.mlp.up_proj.weight", "dec.blocks.{i}.ffn.up.weight"},
    {"model.language_model.layers.{i}.mlp.down_proj.weight", "dec.blocks.{i}.ffn.down.weight"},
};

// The head is tied to the token embedding and not written.
const NameMap & moss_names() {
    // Built on the first call and then shared by reference. Leaving out lm_head.weight loses
    // nothing, because check_config has already refused a config whose head is not tied.
    static const NameMap map({std::begin(moss_rules), std::end(moss_rules)}, {"lm_head.weight"});
    return map;
}

// Refuses settings that the written file could not express, before the weights are opened.
// Optional keys fall back to a value that passes, so a config that leaves out projector_hidden_act
// counts as silu. write_metadata relies on this check: it writes the encoder activation and the
// tied head as constants without looking at the config again.
std::expected<void, std::string> check_config(const JsonFile & file, const VoxtralParts & p) {
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *p.audio, "activation_function", "gelu"));
    if (act != "gelu") {
        return std::unexpected(fmt::format("encoder activation '{}': only gelu", act));
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, file.root, "projector_hidden_act", "silu"));
    if (act != "silu") {
        return std::unexpected(fmt::format("adaptor activation '{}': only silu", act));
    }
    bool flag = true;
    // moss_rules maps a bias for both adaptor layers and for its norm, so the written adaptor is
    // one with biases.
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, file.root, "projector_bias", true));
    if (!flag) {
        return std::unexpected("an adaptor without biases is not part of this model file");
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *p.text, "hidden_act", "silu"));
    // Two names for the same function. write_metadata keeps whichever spelling the config uses.
    if (act != "silu" && act != "swish") {
        return std::unexpected(fmt::format("decoder activation '{}': only silu and swish", act));
    }
    // An untied head would have weights of its own in lm_head.weight, which moss_names leaves out,
    // so the converted model would decode with the wrong matrix.
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, file.root, "tie_word_embeddings", true));
    if (!flag) {
        return std::unexpected("the decoder head must be tied to the token embedding");
    }
    std::int64_t audio_width = 0, text_width = 0;
    MODEL_CONVERT_TRY_ASSIGN(audio_width, int_member(file, *p.audio, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(text_width, int_member(file, *p.text, "hidden_size"));
    // Only one width is recorded for the adaptor: its input size is the encoder width times the
    // merged frames, with no separate output size.
    if (audio_width != text_width) {
        return std::unexpected("encoder and decoder widths differ: the adaptor works at one width");
    }
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, *p.text, "attention_bias", false));
    if (flag) {
        return std::unexpected("decoder attention biases are not part of this model file");
    }
    return {};
}

// Looks at the raw JSON for pre_tokenizer.pretokenizers[0].pattern.Regex and compares it with
// qwen2_pattern as text. A regex that splits the same way but is written differently is therefore
// refused. It has to pass before write_metadata encodes the prompt, since a different split could
// give other token ids without any error.
std::expected<void, std::string> require_qwen2_split(const std::filesystem::path & path) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(path));
    const json::Value * pre = member(file.root, "pre_tokenizer");
    // Each lookup passes a null on to the next, so a missing key, an empty step list or a step of
    // another form all end in the single refusal below.
    const json::Value * steps = pre != nullptr ? member(*pre, "pretokenizers") : nullptr;
    const json::Value * first = steps != nullptr && steps->is_array() && !steps->as_array().empty()
                                    ? &steps->as_array().front()
                                    : nullptr;
    const json::Value * pattern = first != nullptr ? member(*first, "pattern") : nullptr;
    const json::Value * regex = pattern != nullptr ? member(*pattern, "Regex") : nullptr;
    if (regex == nullptr || !regex->is_string() || regex->as_string() != qwen2_pattern) {
        return std::unexpected(
            "tokenizer.json does not split as Qwen2's tokenizer does: the prompt cannot be "
            "encoded");
    }
    return {};
}

std::vector<std::int32_t> as_i32(const std::vector<std::int64_t> & ids) {
    // The braces hold two iterators, which cannot convert to int32, so the range constructor is
    // chosen and each id is narrowed in turn.
    return {ids.begin(), ids.end()}; // ids are below max_token_id
}

// The initial values double as defaults for keys the settings leave out. n_samples starts at 0,
// meaning not set, and moss_read_frontend fills it in. With the defaults a chunk is 30 * 16000 =
// 480000 samples and a spectrum has 400 / 2 + 1 = 201 bins.
struct MossFrontend {
    std::int64_t sampling_rate = 16000, hop_length = 160, n_fft = 400, chunk_length = 30, n_samples = 0;
    std::vector<float> filterbank; // [mels, n_fft / 2 + 1], when the settings carry one
};

// Reads the feature extractor settings, checks their ranges, then settles the chunk length in
// samples and the optional filterbank. `mels` comes from the encoder's config, so a stored bank is
// checked against what the encoder expects and not against the preprocessor's own claim.
std::expected<MossFrontend, std::string> moss_read_frontend(const std::filesystem::path & dir, const JsonFile & config,
                                                   std::int64_t mels) {
    JsonFile pre;
    MODEL_CONVERT_TRY_ASSIGN(pre, read_json_file(dir / "preprocessor_config.json"));
    const json::Value * nested = member(pre.root, "feature_extractor");
    // The settings may sit under feature_extractor or at the top level. `fe` refers into `pre`,
    // which must therefore stay alive and unchanged for the rest of the function.
    const json::Value & fe = nested != nullptr ? *nested : pre.root;
    MossFrontend f;
    for (auto [key, out] :
         {std::pair{"sampling_rate", &f.sampling_rate}, std::pair{"hop_length", &f.hop_length},
          std::pair{"n_fft", &f.n_fft}, std::pair{"chunk_length", &f.chunk_length}}) {
        // *out is both the fallback and the destination, so an absent key leaves the struct's
        // default in place.
        MODEL_CONVERT_TRY_ASSIGN(*out, int_member_or(pre, fe, key, *out));
    }
    // These checks come before any arithmetic on the values. They keep chunk_length *
    // sampling_rate at or below 3.6e9, well within 64 bits, keep the bin count positive, and rule
    // out the zero hop by which write_metadata would later divide.
    if (mels < 1 || mels > max_mel_bins || f.n_fft < 2 || f.n_fft > max_n_fft || f.hop_length < 1 ||
        f.chunk_length < 1 || f.chunk_length > 3600 || f.sampling_rate < 1 || f.sampling_rate > 1000000) {
        return std::unexpected(fmt::format(
            "a front end of {} mel bands, n_fft {}, hop {} and {} s chunks at {} Hz is out of range", mels,
            f.n_fft, f.hop_length, f.chunk_length, f.sampling_rate));
    }
    // This key is looked up in config.json, not in the preprocessor settings. Zero or absent means
    // the length follows from the chunk: 30 s at 16000 Hz gives 480000 samples.
    MODEL_CONVERT_TRY_ASSIGN(f.n_samples, int_member_or(config, config.root, "audio_chunk_size", 0));
    if (f.n_samples == 0) {
        f.n_samples = f.chunk_length * f.sampling_rate;
    }
    // Without the key the filterbank stays empty, and build_moss then writes no
    // frontend.mel_filterbank tensor.
    if (const json::Value * bank = member(fe, "mel_filters")) {
        // Stored frequency-major, [n_fft / 2 + 1][mels]; written mel-major.
        const auto bins = static_cast<std::size_t>(f.n_fft / 2 + 1);
        const auto n_mels = static_cast<std::size_t>(mels);
        if (!bank->is_array() || bank->as_array().size() != bins) {
            return std::unexpected("preprocessor_config.json: mel_filters is not the encoder's filterbank");
        }
        f.filterbank.assign(bins * n_mels, 0.0f);
        for (std::size_t b = 0; b < bins; ++b) {
            const json::Value & row = bank->as_array()[b];
            // Every row is measured, not just the first, because the inner loop indexes n_mels
            // entries of each.
            if (!row.is_array() || row.as_array().size() != n_mels) {
                return std::unexpected(
                    "preprocessor_config.json: mel_filters is not the encoder's filterbank");
            }
            for (std::size_t m = 0; m < n_mels; ++m) {
                const json::Value & v = row.as_array()[m];
                if (!v.is_number()) {
                    return std::unexpected("preprocessor_config.json: mel_filters holds a non-number");
                }
                // A whole number such as 0 may be held as an integer kind, so the accessor must
                // match the kind. After is_number, what the first three tests leave over is read
                // as unsigned.
                const double d = v.kind() == json::Kind::float64          ? v.as_float64()
                                 : v.kind() == json::Kind::signed_integer ? static_cast<double>(v.as_signed())
                                 : v.kind() == json::Kind::float32 ? static_cast<double>(v.as_float32())
                                                                   : static_cast<double>(v.as_unsigned());
                // The transposition: with 80 bands and 201 bins, band 2 of bin 5 goes to 2 * 201 +
                // 5 = 407, so the bins of one band lie next to each other.
                f.filterbank[m * bins + b] = static_cast<float>(d);
            }
        }
    }
    return f;
}

// Writes every key of the file: tokenizer, encoder, adaptor, decoder, prompt tokens and front end.
// It stops at the first failure with some keys already in the builder, which is harmless because
// build_moss then drops the builder. It expects that check_config and require_qwen2_split have
// passed and that `front` holds checked values.
std::expected<void, std::string> write_metadata(GgufBuilder & w, const JsonFile & file,
                                                const VoxtralParts & p, const ByteLevelVocab & vocab,
                                                const TokenizerJson & tok, const MossFrontend & front) {
    const json::Value & audio = *p.audio;
    const json::Value & text = *p.text;
    w.string("general.architecture", "moss");
    w.string("stt.variant", "moss-transcribe-diarize");
    w.string("tokenizer.ggml.model", "gpt2");
    // This fixed name holds because require_qwen2_split has matched the tokenizer's pattern.
    w.string("tokenizer.ggml.pre", "qwen2");
    w.string_array("tokenizer.ggml.tokens", vocab.pieces);
    w.i32_array("tokenizer.ggml.token_type", vocab.types);
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    std::int64_t eos = 0;
    // Zero stands for absent here, so an end token given as 0 also leads to the <|im_end|> lookup.
    // Only when that piece is missing too does the conversion fail.
    MODEL_CONVERT_TRY_ASSIGN(eos, int_member_or(file, text, "eos_token_id", 0));
    if (eos == 0) {
        const auto im_end = vocab.ids.find("<|im_end|>");
        if (im_end == vocab.ids.end()) {
            return std::unexpected("the config sets no end token and the tokenizer lacks <|im_end|>");
        }
        eos = im_end->second;
    }
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.eos_token_id", eos}}); !ok) {
        return ok;
    }
    // Unlike the end token, padding is optional: without <|endoftext|> the key is left out.
    if (const auto pad = vocab.ids.find("<|endoftext|>"); pad != vocab.ids.end()) {
        if (auto ok = set_sizes(w, {{"tokenizer.ggml.padding_token_id", pad->second}}); !ok) {
            return ok;
        }
    }
    std::int64_t layers = 0, width = 0, heads = 0, ffn = 0, mels = 0, positions = 0, merge = 0;
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(file, audio, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(width, int_member(file, audio, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(file, audio, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(ffn, int_member(file, audio, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member(file, audio, "max_source_positions"));
    MODEL_CONVERT_TRY_ASSIGN(merge, int_member_or(file, file.root, "audio_merge_size", 4));
    const std::string e = "stt.moss.encoder.";
    if (auto ok = set_sizes(w, {{e + "n_layers", layers},
                                {e + "d_model", width},
                                {e + "n_heads", heads},
                                {e + "ffn_dim", ffn},
                                {e + "num_mel_bins", mels},
                                {e + "max_source_positions", positions}});
        !ok) {
        return ok;
    }
    w.string(e + "activation", "gelu");
    // The upper bounds come before the product below and keep width * merge at or under 2^40, so
    // it cannot overflow. A width of 1024 with 4 merged frames gives an adaptor input of 4096.
    if (merge < 0 || merge > (1 << 20) || width > (1 << 20)) {
        return std::unexpected(
            fmt::format("an adaptor merging {} frames of {} is out of range", merge, width));
    }
    if (auto ok = set_sizes(
            w, {{"stt.moss.adaptor.input_dim", width * merge}, {"stt.moss.audio_merge_size", merge}});
        !ok) {
        return ok;
    }
    std::int64_t n_layers = 0, hidden = 0, inter = 0, n_heads = 0, kv = 0, head_dim = 0, max_pos = 0,
                 n_vocab = 0;
    MODEL_CONVERT_TRY_ASSIGN(n_layers, int_member(file, text, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(inter, int_member(file, text, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(n_heads, int_member(file, text, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(kv, int_member_or(file, text, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(head_dim, int_member_or(file, text, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(max_pos, int_member(file, text, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(n_vocab, int_member(file, text, "vocab_size"));
    // Must precede the sizes below, where hidden / n_heads would divide by zero.
    if (n_heads < 1) {
        return std::unexpected("config.json: the decoder has no attention heads");
    }
    const std::string d = "stt.moss.decoder.";
    // Zero marks an absent optional key. Without num_key_value_heads each query head has its own
    // key and value head; without head_dim the width is shared out, so 1024 over 16 heads gives
    // 64.
    if (auto ok = set_sizes(w, {{d + "n_layers", n_layers},
                                {d + "hidden_size", hidden},
                                {d + "intermediate_size", inter},
                                {d + "n_heads", n_heads},
                                {d + "n_kv_heads", kv != 0 ? kv : n_heads},
                                {d + "head_dim", head_dim != 0 ? head_dim : hidden / n_heads},
                                {d + "max_position_embeddings", max_pos},
                                {d + "vocab_size", n_vocab}});
        !ok) {
        return ok;
    }
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, text, "hidden_act", "silu"));
    w.string(d + "hidden_act", act);
    double number = 0;
    MODEL_CONVERT_TRY_ASSIGN(number, number_member_or(file, text, "rms_norm_eps", 1e-6));
    w.f32(d + "rms_norm_eps", static_cast<float>(number));
    MODEL_CONVERT_TRY_ASSIGN(number, voxtral_rope_theta(file, text, 10000.0));
    w.f32(d + "rope_theta", static_cast<float>(number));
    w.boolean(d + "tie_word_embeddings", true);
    std::int64_t audio_token = 0;
    MODEL_CONVERT_TRY_ASSIGN(audio_token, int_member(file, file.root, "audio_token_id"));
    if (auto ok = set_sizes(w, {{"stt.moss.audio_token_id", audio_token}}); !ok) {
        return ok;
    }
    w.f32("stt.moss.audio_tokens_per_second", tokens_per_second);
    w.u32("stt.moss.time_marker_every_seconds", marker_every);
    w.boolean("stt.moss.enable_time_marker", marker_every > 0);

    const ByteLevelBpe bpe(tok);
    std::vector<std::int64_t> prefix, head, tail, said;
    // The prompt is encoded in separate parts around the audio: the prefix goes before it, and
    // head, instruction and tail after it. The role names and line breaks belong to the chat
    // layout, and changing one changes the token ids.
    MODEL_CONVERT_TRY_ASSIGN(prefix, bpe.encode("<|im_start|>user\n<|audio_start|>"));
    MODEL_CONVERT_TRY_ASSIGN(head, bpe.encode("<|audio_end|>"));
    MODEL_CONVERT_TRY_ASSIGN(tail, bpe.encode("<|im_end|>\n<|im_start|>assistant\n"));
    MODEL_CONVERT_TRY_ASSIGN(said, bpe.encode(instruction));
    std::vector<std::int64_t> digits;
    // Each digit must be one token, so that the stored list has ten entries and entry 7 is the
    // token of the digit 7. The checked pattern takes one \p{N} at a time, so a number such as 12
    // is split into 1 and 2 before any merging.
    for (char c = '0'; c <= '9'; ++c) {
        std::vector<std::int64_t> one;
        MODEL_CONVERT_TRY_ASSIGN(one, bpe.encode(std::string_view(&c, 1)));
        if (one.size() != 1) {
            return std::unexpected(fmt::format("digit {} is not a single token", c));
        }
        digits.push_back(one.front());
    }
    // The suffix is joined from ids and not encoded as one string, so it equals the stored head
    // tokens, the instruction's tokens and the stored tail tokens laid end to end. Another
    // instruction can be put between head and tail without encoding those two again.
    std::vector<std::int64_t> suffix = head;
    suffix.insert(suffix.end(), said.begin(), said.end());
    suffix.insert(suffix.end(), tail.begin(), tail.end());
    w.i32_array("stt.moss.prompt_prefix_tokens", as_i32(prefix));
    w.i32_array("stt.moss.prompt_suffix_tokens", as_i32(suffix));
    w.i32_array("stt.moss.digit_tokens", as_i32(digits));
    w.string("stt.moss.prompt_instruction", instruction);
    w.i32_array("stt.moss.prompt_instruction_head_tokens", as_i32(head));
    w.i32_array("stt.moss.prompt_instruction_tail_tokens", as_i32(tail));

    w.string("stt.frontend.type", "mel");
    // The window length is n_fft itself, which matches the length of the frontend.window tensor
    // that build_moss writes.
    if (auto ok = set_sizes(w, {{"stt.frontend.num_mels", mels},
                                {"stt.frontend.sample_rate", front.sampling_rate},
                                {"stt.frontend.n_fft", front.n_fft},
                                {"stt.frontend.win_length", front.n_fft},
                                {"stt.frontend.hop_length", front.hop_length}});
        !ok) {
        return ok;
    }
    // Names the same window that build_moss computes with hann_periodic; the two have to change
    // together. The values from here to center are constants and do not come from
    // preprocessor_config.json.
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "per_utterance");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", 8000.0f);
    w.string("stt.frontend.pad_mode", "reflect");
    w.string("stt.frontend.mel_norm", "slaney");
    w.boolean("stt.frontend.center", true);
    // The frame limit is samples over hop: 480000 / 160 = 3000. The hop is at least 1 by the check
    // in moss_read_frontend.
    return set_sizes(w, {{"stt.frontend.chunk_length", front.chunk_length},
                         {"stt.frontend.n_samples", front.n_samples},
                         {"stt.frontend.nb_max_frames", front.n_samples / front.hop_length}});
}

} // namespace

// Goes from cheap checks to the data: config first, then tensor names, front end and tokenizer,
// and only then is a builder filled, with metadata before tensors. Any failure returns its message
// and no builder.
std::expected<GgufBuilder, std::string> build_moss(const std::filesystem::path & dir, FileType file_type) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(dir / "config.json"));
    VoxtralParts parts;
    MODEL_CONVERT_TRY_ASSIGN(parts, read_voxtral_parts(file));
    if (auto ok = check_config(file, parts); !ok) {
        return std::unexpected(ok.error());
    }
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(moss_names(), tensor_names(*ckpt)));
    // Sorting by written name makes the tensor order independent of how the source orders or
    // shards its tensors.
    std::ranges::sort(renamed, {}, &Renamed::target);
    std::vector<std::string> missing;
    // One tensor each from decoder, encoder and adaptor shows that the three parts are present.
    // All absent names are gathered, so a single error lists them together.
    for (const char * name : {"dec.token_embd.weight", "enc.pos_emb.weight", "adaptor.norm_out.weight"}) {
        if (std::ranges::find(renamed, std::string_view(name), &Renamed::target) == renamed.end()) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    std::int64_t mels = 0, vocab_size = 0;
    // Read ahead of the front end, because moss_read_frontend checks the shape of the stored
    // filterbank against it.
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, *parts.audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(vocab_size, int_member(file, *parts.text, "vocab_size"));
    MossFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, moss_read_frontend(dir, file, mels));
    if (auto ok = require_qwen2_split(dir / "tokenizer.json"); !ok) {
        return std::unexpected(ok.error());
    }
    TokenizerJson tok;
    MODEL_CONVERT_TRY_ASSIGN(tok, read_tokenizer_json(dir / "tokenizer.json"));
    ByteLevelVocab vocab;
    MODEL_CONVERT_TRY_ASSIGN(vocab, read_byte_level_vocab(dir, control_pieces));
    // Every token id needs its row in the embedding and every row a piece, so the counts must be
    // equal and not merely large enough. The row count is the config's vocab_size.
    if (static_cast<std::int64_t>(vocab.pieces.size()) != vocab_size) {
        return std::unexpected(
            fmt::format("{} tokenizer pieces, the decoder {} rows", vocab.pieces.size(), vocab_size));
    }

    GgufBuilder w(file_type);
    if (auto ok = write_metadata(w, file, parts, vocab, tok, front); !ok) {
        return std::unexpected(ok.error());
    }
    if (!front.filterbank.empty()) {
        // The shape is band first, as moss_read_frontend laid the values out, for example 80 by
        // 201. Moving the filterbank out is possible only now that write_metadata is done with
        // `front`; n_fft is untouched by it and is used again for the window.
        if (auto ok = w.tensor("frontend.mel_filterbank", {mels, front.n_fft / 2 + 1}, TensorKind::vector,
                               computed(std::move(front.filterbank)));
            !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = w.tensor("frontend.window", {front.n_fft}, TensorKind::vector,
                           computed(hann_periodic(static_cast<std::size_t>(front.n_fft))));
        !ok) {
        return std::unexpected(ok.error());
    }
    for (const auto & r : renamed) {
        // The lookup is dereferenced unchecked because r.source came from this same checkpoint's
        // tensor names.
        const std::size_t index = *ckpt->find(r.source);
        std::vector<std::int64_t> shape = ckpt->tensors()[index].shape;
        // The two convolution weights are picked out by name. The position table has to be named
        // as well, since by its rank it would count as a matrix. Otherwise rank decides: an
        // attention weight with two dimensions is a matrix, while its bias and the norm weights,
        // with one, are vectors. This must run before the shape is moved into the call below.
        const TensorKind kind = r.target == "enc.conv.0.weight" || r.target == "enc.conv.1.weight"
                                    ? TensorKind::conv
                                : r.target == "enc.pos_emb.weight" || shape.size() < 2 ? TensorKind::vector
                                                                                       : TensorKind::matrix;
        if (auto ok = w.tensor(r.target, std::move(shape), kind, read_tensor(ckpt, index)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
