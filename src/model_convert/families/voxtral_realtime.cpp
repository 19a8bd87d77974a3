// Voxtral realtime: transformers VoxtralRealtimeForConditionalGeneration checkpoints (config.json,
// model.safetensors or its shards, preprocessor_config.json or processor_config.json, tokenizer.json or the
// maker's tekken.json): the causal encoder, the projector stacking downsample_factor frames, the
// time-conditioned Mistral decoder with its head tied to the token embedding, the time embedding's
// frequencies (a buffer the checkpoint does not hold) computed here, and the extractor's filterbank and a
// periodic Hann window.

#include "model_convert/audio_tables.h"
#include "model_convert/config_json.h"
#include "model_convert/families/builders.h"
#include "model_convert/families/byte_level_vocab.h"
#include "model_convert/families/sources.h"
#include "model_convert/families/voxtral_common.h"
#include "model_convert/name_map.h"
#include "model_convert/safetensors.h"
#include "model_convert/try_assign.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>

namespace sonvera::model_convert {
namespace {

constexpr std::int64_t voxtral_realtime_sample_rate = 16000;
// Limits that sizes from the configs are held to before they shape tables or enter products: 1 <<
// 16 is 65536 and 1 << 20 is 1048576. Two factors at max_hidden multiply to 2^40, which a 64-bit
// integer holds easily.
constexpr std::int64_t voxtral_realtime_max_mel_bins = 1024, voxtral_realtime_max_n_fft = 1 << 16, max_hidden = 1 << 20;
// Used both to compute the frequencies and as the embed_theta written to the metadata, so the two
// cannot drift apart.
constexpr double time_theta = 10000.0;
// The maker's vocabulary keeps its streaming pad at this id.
constexpr std::int64_t streaming_pad_id = 32;

// Source names stand here in their "model." spelling; realtime_names adds the spellings of
// voxtral_saved_prefixes. In the encoder's attention q, v and o carry a bias and k does not, and
// in its mlp only down_proj does; the decoder has weights alone. build_voxtral_realtime looks up
// several of the target names literally, among them the two conv weights and the first ada weight,
// so a target changed here must change there too.
const NameRule realtime_rules[] = {
    {"model.audio_tower.embedder.conv1.weight", "enc.conv.0.weight"},
    {"model.audio_tower.embedder.conv1.bias", "enc.conv.0.bias"},
    {"model.audio_tower.embedder.conv2.weight", "enc.conv.1.weight"},
    {"model.audio_tower.embedder.conv2.bias", "enc.conv.1.bias"},
    {"model.audio_tower.norm.weight", "enc.final_norm.weight"},
    {"model.multi_modal_projector.linear_1.weight", "proj.linear_1.weight"},
    {"model.multi_modal_projector.linear_2.weight", "proj.linear_2.weight"},
    {"model.language_model.embed_tokens.weight", "dec.token_embd.weight"},
    {"model.language_model.norm.weight", "dec.output_norm.weight"},
    {"model.audio_tower.layers.{i}.self_attn_layer_norm.weight", "enc.blocks.{i}.norm_attn.weight"},
    {"model.audio_tower.layers.{i}.self_attn.q_proj.weight", "enc.blocks.{i}.attn.q.weight"},
    {"model.audio_tower.layers.{i}.self_attn.q_proj.bias", "enc.blocks.{i}.attn.q.bias"},
    {"model.audio_tower.layers.{i}.self_attn.k_proj.weight", "enc.blocks.{i}.attn.k.weight"},
    {"model.audio_tower.layers.{i}.self_attn.v_proj.weight", "enc.blocks.{i}.attn.v.weight"},
    {"model.audio_tower.layers.{i}.self_attn.v_proj.bias", "enc.blocks.{i}.attn.v.bias"},
    {"model.audio_tower.layers.{i}.self_attn.o_proj.weight", "enc.blocks.{i}.attn.out.weight"},
    {"model.audio_tower.layers.{i}.self_attn.o_proj.bias", "enc.blocks.{i}.attn.out.bias"},
    {"model.audio_tower.layers.{i}.final_layer_norm.weight", "enc.blocks.{i}.norm_ffn.weight"},
    {"model.audio_tower.layers.{i}.mlp.gate_proj.weight", "enc.blocks.{i}.ffn.gate.weight"},
    {"model.audio_tower.layers.{i}.mlp.up_proj.weight", "enc.blocks.{i}.ffn.up.weight"},
    {"model.audio_tower.layers.{i}.mlp.down_proj.weight", "enc.blocks.{i}.ffn.down.weight"},
    {"model.audio_tower.layers.{i}.mlp.down_proj.bias", "enc.blocks.{i}.ffn.down.bias"},
    {"model.language_model.layers.{i}.input_layernorm.weight", "dec.blocks.{i}.norm_attn.weight"},
    {"model.language_model.layers.{i}.post_attention_layernorm.weight", "dec.blocks.{i}.norm_ffn.weight"},
    {"model.language_model.layers.{i}.self_attn.q_proj.weight", "dec.blocks.{i}.attn.q.weight"},
    {"model.language_model.layers.{i}.self_attn.k_proj.weight", "dec.blocks.{i}.attn.k.weight"},
    {"model.language_model.layers.{i}.self_attn.v_proj.weight", "dec.blocks.{i}.attn.v.weight"},
    {"model.language_model.layers.{i}.self_attn.o_proj.weight", "dec.blocks.{i}.attn.o.weight"},
    {"model.language_model.layers.{i}.mlp.gate_proj.weight", "dec.blocks.{i}.ffn.gate.weight"},
    {"model.language_model.layers.{i}.mlp.up_proj.weight", "dec.blocks.{i}.ffn.up.weight"},
    {"model.language_model.layers.{i}.mlp.down_proj.weight", "dec.blocks.{i}.ffn.down.weight"},
    {"model.language_model.layers.{i}.ada_rms_norm.linear1.weight", "dec.blocks.{i}.ada.linear_1.weight"},
    {"model.language_model.layers.{i}.ada_rms_norm.linear2.weight", "dec.blocks.{i}.ada.linear_2.weight"},
};

// The head is tied to the token embedding and not written.
const NameMap & realtime_names() {
    // Both statics are built once, on the first call. storage is declared first so that it is
    // constructed before map and destroyed after it, and stays valid for whatever the expanded
    // rules refer to in it.
    static std::vector<std::string> storage;
    // The second argument gives the head under both spellings that voxtral_saved_prefixes relates,
    // language_model.lm_head. and lm_head.
    static const NameMap map(with_saved_names(realtime_rules, voxtral_saved_prefixes, storage),
                             {"lm_head.weight", "language_model.lm_head.weight"});
    return map;
}

constexpr std::string_view voxtral_realtime_control_pieces[] = {"<s>", "</s>", "<unk>", "<pad>"};

// Refuses the variants that the rest of the conversion takes for granted. A key that is absent
// counts as its default (silu, gelu, tied), so a config silent on all of them passes. It must run
// before voxtral_realtime_write_metadata, which writes the head as tied without looking again.
std::expected<void, std::string> voxtral_realtime_check_config(const JsonFile & file, const VoxtralParts & p) {
    std::string act;
    // The loop takes both parts through the same test; comparing the pointer with p.audio tells
    // the error message which of them failed.
    for (const json::Value * part : {p.audio, p.text}) {
        MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *part, "hidden_act", "silu"));
        // silu and swish are two names for one function. The metadata later carries whichever
        // spelling the config used, so a reader of the output has to accept both.
        if (act != "silu" && act != "swish") {
            return std::unexpected(fmt::format("{} activation '{}': only silu and swish",
                                               part == p.audio ? "encoder" : "decoder", act));
        }
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, file.root, "projector_hidden_act", "gelu"));
    if (act != "gelu") {
        return std::unexpected(fmt::format("projector activation '{}': only gelu", act));
    }
    // The flag may stand at the root or in text_config, and a false in either place is enough to
    // refuse. The head's weights are not written, so an untied head would be lost and the output
    // would decode with the wrong matrix.
    bool tied = true, text_tied = true;
    MODEL_CONVERT_TRY_ASSIGN(tied, bool_member_or(file, file.root, "tie_word_embeddings", true));
    MODEL_CONVERT_TRY_ASSIGN(text_tied, bool_member_or(file, *p.text, "tie_word_embeddings", true));
    if (!tied || !text_tied) {
        return std::unexpected("the output head must be tied to the token embedding");
    }
    return {};
}

// The realtime extractor's settings (preprocessor_config.json, else the extractor's part of
// processor_config.json as the maker publishes them), its defaults where they are silent.
struct VoxtralRealtimeFrontend {
    // At 16 kHz a hop of 160 samples is 10 ms and a window of 400 is 25 ms.
    std::int64_t feature_size = 128, sampling_rate = voxtral_realtime_sample_rate, hop_length = 160, n_fft = 400,
                 win_length = 400;
    double global_log_mel_max = 1.5;
};

// Fills the settings from whichever file is there and checks them against mels, the encoder's
// num_mel_bins. The ranges it enforces are what lets build_voxtral_realtime cast these numbers to
// std::size_t and size the filterbank and window from them without further tests.
std::expected<VoxtralRealtimeFrontend, std::string> voxtral_realtime_read_frontend(const std::filesystem::path & dir, std::int64_t mels) {
    // preprocessor_config.json wins when both files exist, and its root holds the settings
    // directly; processor_config.json nests them one level down under feature_extractor.
    const bool alone = std::filesystem::exists(dir / "preprocessor_config.json");
    JsonFile pre;
    MODEL_CONVERT_TRY_ASSIGN(
        pre, read_json_file(dir / (alone ? "preprocessor_config.json" : "processor_config.json")));
    // settings points into pre, so pre has to stay alive and unchanged until the last value is
    // read.
    const json::Value * settings = alone ? &pre.root : member(pre.root, "feature_extractor");
    if (settings == nullptr || !settings->is_object()) {
        return std::unexpected("processor_config.json has no feature_extractor");
    }
    VoxtralRealtimeFrontend f;
    // Each pair holds a key and the address of its field. The field serves as the fallback and the
    // destination at once, so an absent key leaves the default from the struct: without hop_length
    // in the file, *out is 160 before and after.
    for (auto [key, out] :
         {std::pair{"feature_size", &f.feature_size}, std::pair{"sampling_rate", &f.sampling_rate},
          std::pair{"hop_length", &f.hop_length}, std::pair{"n_fft", &f.n_fft},
          std::pair{"win_length", &f.win_length}}) {
        MODEL_CONVERT_TRY_ASSIGN(*out, int_member_or(pre, *settings, key, *out));
    }
    MODEL_CONVERT_TRY_ASSIGN(f.global_log_mel_max,
                             number_member_or(pre, *settings, "global_log_mel_max", f.global_log_mel_max));
    // Past this check mels and voxtral_realtime_sample_rate equal the extractor's own values,
    // which is why the filterbank can later be built from those two instead of from f.
    if (f.sampling_rate != voxtral_realtime_sample_rate || f.feature_size != mels) {
        return std::unexpected("the feature extractor must give the encoder's mel bands of 16 kHz audio");
    }
    // With n_fft at least 2 there are at least two frequency bins, and at the upper limits the
    // filterbank is 1024 by 32769 values. hop_length has no upper limit because no table is sized
    // by it.
    if (mels < 1 || mels > voxtral_realtime_max_mel_bins || f.n_fft < 2 || f.n_fft > voxtral_realtime_max_n_fft || f.win_length < 1 ||
        f.win_length > voxtral_realtime_max_n_fft || f.hop_length < 1) {
        return std::unexpected(
            fmt::format("a front end of {} mel bands, n_fft {}, window {} and hop {} is out "
                        "of range",
                        mels, f.n_fft, f.win_length, f.hop_length));
    }
    return f;
}

// exp(-ln(theta) i / half): the exponent in float32 as the model computes it, its exponential rounded from
// double, as the Python converter writes it.
std::vector<float> time_frequencies(std::int64_t dim) {
    // The result has dim / 2 entries, the same length that build_voxtral_realtime declares for the
    // tensor; an odd dim rounds down in both places. For dim 4, half is 2 and the entries are
    // exp(0) = 1 and exp(-9.2103 / 2), about 0.01.
    const std::int64_t half = dim / 2;
    std::vector<float> out;
    const auto scale = static_cast<float>(-std::log(time_theta));
    for (std::int64_t i = 0; i < half; ++i) {
        // The multiplication comes first and the division second, each in float32. Folding scale /
        // half into one constant would round differently and could change the last bits of the
        // result.
        const float exponent = scale * static_cast<float>(i) / static_cast<float>(half);
        out.push_back(static_cast<float>(std::exp(static_cast<double>(exponent))));
    }
    return out;
}

// Writes the keys group by group: tokenizer, encoder, projector, decoder, time embedding, front
// end. It expects a config that voxtral_realtime_check_config has passed and a front end already
// checked against the encoder. On an error w keeps the keys written so far, so the caller must
// drop the builder, as build_voxtral_realtime does by returning the error.
std::expected<void, std::string> voxtral_realtime_write_metadata(GgufBuilder & w, const JsonFile & file,
                                                const VoxtralParts & p, const ByteLevelVocab & vocab,
                                                const VoxtralRealtimeFrontend & front, std::int64_t ada_hidden) {
    const json::Value & audio = *p.audio;
    const json::Value & text = *p.text;
    w.string("general.architecture", "voxtral_realtime");
    w.string("stt.variant", "voxtral-mini-4b-realtime-2602");
    w.string("tokenizer.ggml.model", "gpt2");
    w.string("tokenizer.ggml.pre", "tekken");
    w.string_array("tokenizer.ggml.tokens", vocab.pieces);
    w.i32_array("tokenizer.ggml.token_type", vocab.types);
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    std::int64_t bos = 0, eos = 0;
    MODEL_CONVERT_TRY_ASSIGN(bos, int_member_or(file, text, "bos_token_id", 1));
    MODEL_CONVERT_TRY_ASSIGN(eos, int_member_or(file, text, "eos_token_id", 2));
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.bos_token_id", bos}, {"tokenizer.ggml.eos_token_id", eos}});
        !ok) {
        return ok;
    }
    std::int64_t d_model = 0, heads = 0, kv = 0, head_dim = 0, ffn = 0, layers = 0, mels = 0, positions = 0,
                 window = 0;
    MODEL_CONVERT_TRY_ASSIGN(d_model, int_member(file, audio, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(file, audio, "num_attention_heads"));
    // For num_key_value_heads and head_dim zero means not given, so an explicit 0 in the config is
    // treated like an absent key and replaced when the sizes are written.
    MODEL_CONVERT_TRY_ASSIGN(kv, int_member_or(file, audio, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(head_dim, int_member_or(file, audio, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(ffn, int_member(file, audio, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(file, audio, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member(file, audio, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(window, int_member(file, audio, "sliding_window"));
    // Has to precede the set_sizes call below, which divides by heads when head_dim is not given.
    if (heads < 1) {
        return std::unexpected("config.json: the encoder has no attention heads");
    }
    const std::string e = "stt.voxtral_realtime.encoder.";
    // Without its own count of key and value heads the encoder gets one per attention head, and
    // without head_dim an equal share of the width. A d_model of 1280 with 32 heads would give 32
    // and 40; the integer division drops any remainder.
    if (auto ok = set_sizes(w, {{e + "n_layers", layers},
                                {e + "d_model", d_model},
                                {e + "n_heads", heads},
                                {e + "n_kv_heads", kv != 0 ? kv : heads},
                                {e + "head_dim", head_dim != 0 ? head_dim : d_model / heads},
                                {e + "ffn_dim", ffn},
                                {e + "num_mel_bins", mels},
                                {e + "max_position_embeddings", positions},
                                {e + "sliding_window", window}});
        !ok) {
        return ok;
    }
    double number = 0;
    // The fallback differs by part: 10000 for the encoder here, 1e6 for the decoder further down.
    MODEL_CONVERT_TRY_ASSIGN(number, voxtral_rope_theta(file, audio, 10000.0));
    w.f32(e + "rope_theta", static_cast<float>(number));
    MODEL_CONVERT_TRY_ASSIGN(number, number_member_or(file, audio, "rms_norm_eps", 1e-5));
    w.f32(e + "rms_norm_eps", static_cast<float>(number));
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, audio, "hidden_act", "silu"));
    w.string(e + "hidden_act", act);
    const std::string pr = "stt.voxtral_realtime.projector.";
    std::int64_t downsample = 0, per_token = 0, delay = 0;
    // These three keys are read from the root of config.json, not from either part. delay is only
    // written later, among the time keys.
    MODEL_CONVERT_TRY_ASSIGN(downsample, int_member_or(file, file.root, "downsample_factor", 4));
    MODEL_CONVERT_TRY_ASSIGN(per_token, int_member_or(file, file.root, "audio_length_per_tok", 8));
    MODEL_CONVERT_TRY_ASSIGN(delay, int_member_or(file, file.root, "default_num_delay_tokens", 6));
    // Bounds both factors before d_model * downsample is formed below, since the product is the
    // projector's input width: 4 stacked frames of width 1280 make 5120.
    if (downsample < 0 || downsample > max_hidden || d_model > max_hidden) {
        return std::unexpected(
            fmt::format("a projector stacking {} frames of {} is out of range", downsample, d_model));
    }
    if (auto ok =
            set_sizes(w, {{pr + "downsample_factor", downsample}, {pr + "input_dim", d_model * downsample}});
        !ok) {
        return ok;
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, file.root, "projector_hidden_act", "gelu"));
    w.string(pr + "hidden_act", act);
    if (auto ok = set_sizes(w, {{pr + "audio_length_per_tok", per_token}}); !ok) {
        return ok;
    }
    // n_kv, dim and text_window follow the encoder's convention that zero means not given; the
    // other sizes are required keys.
    std::int64_t n_layers = 0, hidden = 0, inter = 0, n_heads = 0, n_kv = 0, dim = 0, text_window = 0,
                 max_pos = 0, n_vocab = 0;
    MODEL_CONVERT_TRY_ASSIGN(n_layers, int_member(file, text, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(inter, int_member(file, text, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(n_heads, int_member(file, text, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(n_kv, int_member_or(file, text, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(dim, int_member_or(file, text, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(max_pos, int_member(file, text, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(text_window, int_member_or(file, text, "sliding_window", 0));
    MODEL_CONVERT_TRY_ASSIGN(n_vocab, int_member(file, text, "vocab_size"));
    // Guards the division hidden / n_heads in the list below, as the encoder's check does for its
    // own.
    if (n_heads < 1) {
        return std::unexpected("config.json: the decoder has no attention heads");
    }
    const std::string d = "stt.voxtral_realtime.decoder.";
    // A decoder without a sliding window gets one as long as max_position_embeddings, so the key
    // is written either way and the window then spans every position.
    if (auto ok = set_sizes(w, {{d + "n_layers", n_layers},
                                {d + "hidden_size", hidden},
                                {d + "intermediate_size", inter},
                                {d + "n_heads", n_heads},
                                {d + "n_kv_heads", n_kv != 0 ? n_kv : n_heads},
                                {d + "head_dim", dim != 0 ? dim : hidden / n_heads},
                                {d + "sliding_window", text_window != 0 ? text_window : max_pos},
                                {d + "max_position_embeddings", max_pos},
                                {d + "vocab_size", n_vocab}});
        !ok) {
        return ok;
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, text, "hidden_act", "silu"));
    w.string(d + "hidden_act", act);
    MODEL_CONVERT_TRY_ASSIGN(number, number_member_or(file, text, "rms_norm_eps", 1e-5));
    w.f32(d + "rms_norm_eps", static_cast<float>(number));
    MODEL_CONVERT_TRY_ASSIGN(number, voxtral_rope_theta(file, text, 1e6));
    w.f32(d + "rope_theta", static_cast<float>(number));
    // Can be a constant because voxtral_realtime_check_config has turned away configs with an
    // untied head.
    w.boolean(d + "tie_word_embeddings", true);
    const std::string t = "stt.voxtral_realtime.time.";
    if (auto ok = set_sizes(w, {{t + "default_num_delay_tokens", delay}}); !ok) {
        return ok;
    }
    w.f32(t + "embed_theta", static_cast<float>(time_theta));
    // The time embedding is as wide as the decoder, and its frequency tensor holds half as many
    // entries. ada_hidden comes from the caller, which takes it from a weight's shape and not from
    // the config. The pad id was compared with vocab_size before this call.
    if (auto ok = set_sizes(w, {{t + "embed_dim", hidden},
                                {t + "ada_hidden", ada_hidden},
                                {"stt.voxtral_realtime.streaming_pad_token_id", streaming_pad_id}});
        !ok) {
        return ok;
    }
    w.string("stt.frontend.type", "mel");
    // num_mels is the encoder's count, which voxtral_realtime_read_frontend has found equal to the
    // extractor's feature_size.
    if (auto ok = set_sizes(w, {{"stt.frontend.num_mels", mels},
                                {"stt.frontend.sample_rate", front.sampling_rate},
                                {"stt.frontend.n_fft", front.n_fft},
                                {"stt.frontend.win_length", front.win_length},
                                {"stt.frontend.hop_length", front.hop_length}});
        !ok) {
        return ok;
    }
    // The window and mel_norm strings describe the two tables that build_voxtral_realtime stores
    // next to this metadata, from hann_periodic and slaney_filterbank. If one of those calls is
    // swapped for another, the string must follow.
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "global");
    w.f32("stt.frontend.global_log_mel_max", static_cast<float>(front.global_log_mel_max));
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    // Half the sampling rate, the highest frequency the audio can hold: 8000 for 16000.
    w.f32("stt.frontend.f_max", static_cast<float>(front.sampling_rate) / 2);
    w.string("stt.frontend.pad_mode", "reflect");
    w.string("stt.frontend.mel_norm", "slaney");
    w.boolean("stt.frontend.center", true);
    return {};
}

} // namespace

// Runs its checks first and creates the builder only once config, tensor names, front end and
// vocabulary agree; then come the metadata, the two front end tables and the remaining tensors.
// The first failure ends the conversion with its message.
std::expected<GgufBuilder, std::string> build_voxtral_realtime(const std::filesystem::path & dir,
                                                               FileType file_type) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(dir / "config.json"));
    // parts points into file, so file must stay in place for as long as parts is used, which is up
    // to the metadata call.
    VoxtralParts parts;
    MODEL_CONVERT_TRY_ASSIGN(parts, read_voxtral_parts(file));
    if (auto ok = voxtral_realtime_check_config(file, parts); !ok) {
        return std::unexpected(ok.error());
    }
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(realtime_names(), tensor_names(*ckpt)));
    // Maps each target name to the name in the checkpoint. The map is sorted, so tensors are
    // written in order of target name however the shards list them. emplace keeps the first source
    // if a target comes twice, and the moves leave renamed with nothing worth reading.
    std::map<std::string, std::string> sources;
    for (auto & r : renamed) {
        sources.emplace(std::move(r.target), std::move(r.source));
    }
    std::vector<std::string> missing;
    // Asks for one tensor each of the decoder, the encoder and the projector, and gathers the
    // absent ones so that a single error names them all.
    for (const char * name : {"dec.token_embd.weight", "enc.conv.0.weight", "proj.linear_1.weight"}) {
        if (!sources.contains(name)) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    std::int64_t hidden = 0, mels = 0, vocab_size = 0;
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, *parts.text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, *parts.audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(vocab_size, int_member(file, *parts.text, "vocab_size"));
    // A width of at least 2 gives the time embedding at least one frequency, as hidden / 2 is its
    // length.
    if (hidden < 2 || hidden > max_hidden) {
        return std::unexpected(fmt::format("a decoder of width {} is out of range", hidden));
    }
    const auto ada = sources.find("dec.blocks.0.ada.linear_1.weight");
    if (ada == sources.end()) {
        return std::unexpected("source lacks tensors: dec.blocks.0.ada.linear_1.weight");
    }
    // A linear layer's weight is stored as outputs by inputs, so the first dimension of linear_1
    // is the inner width of the ada layers. Block 0 speaks for all blocks here; the others are not
    // compared with it.
    const std::int64_t ada_hidden = shape_of(*ckpt, ada->second).front();
    VoxtralRealtimeFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, voxtral_realtime_read_frontend(dir, mels));
    ByteLevelVocab vocab;
    MODEL_CONVERT_TRY_ASSIGN(vocab, read_byte_level_vocab(dir, voxtral_realtime_control_pieces));
    // The decoder has one embedding row per token id, so a piece too few or too many would leave
    // ids without text or text without a row. The count is compared with the config's vocab_size.
    if (static_cast<std::int64_t>(vocab.pieces.size()) != vocab_size) {
        return std::unexpected(
            fmt::format("{} tokenizer pieces, the decoder {} rows", vocab.pieces.size(), vocab_size));
    }
    // Ids start at 0, so a vocabulary of 32 pieces ends at 31 and fails; 33 is the smallest that
    // holds the pad.
    if (streaming_pad_id >= vocab_size) {
        return std::unexpected(fmt::format("streaming pad id {} outside the vocabulary", streaming_pad_id));
    }

    GgufBuilder w(file_type);
    if (auto ok = voxtral_realtime_write_metadata(w, file, parts, vocab, front, ada_hidden); !ok) {
        return std::unexpected(ok.error());
    }
    const auto n_fft = static_cast<std::size_t>(front.n_fft);
    // One row per mel band and one column per bin of the one-sided spectrum: n_fft 400 gives 400 /
    // 2 + 1 = 201 columns. The shape and the arguments of slaney_filterbank must be changed
    // together.
    if (auto ok = w.tensor("frontend.mel_filterbank", {mels, front.n_fft / 2 + 1}, TensorKind::vector,
                           computed(slaney_filterbank(static_cast<std::size_t>(mels), voxtral_realtime_sample_rate, n_fft)));
        !ok) {
        return std::unexpected(ok.error());
    }
    // As long as win_length, which may differ from n_fft.
    if (auto ok = w.tensor("frontend.window", {front.win_length}, TensorKind::vector,
                           computed(hann_periodic(static_cast<std::size_t>(front.win_length))));
        !ok) {
        return std::unexpected(ok.error());
    }
    // Joins the map so that the loop below writes it in its sorted place, between
    // dec.output_norm.weight and dec.token_embd.weight.
    sources.emplace("dec.time_embed.inv_freq", "");
    for (const auto & [name, source] : sources) {
        // An entry without a source has nothing to read from the checkpoint and gets the computed
        // frequencies. Another computed tensor could not simply be added the same way, since this
        // branch fixes both shape and values.
        if (source.empty()) {
            if (auto ok =
                    w.tensor(name, {hidden / 2}, TensorKind::vector, computed(time_frequencies(hidden)));
                !ok) {
                return std::unexpected(ok.error());
            }
            continue;
        }
        // The lookup can be dereferenced because every source left at this point came from
        // tensor_names of the same checkpoint.
        const std::size_t index = *ckpt->find(source);
        // A copy, because the shape is moved into w.tensor below; kind has to be settled from it
        // before that.
        std::vector<std::int64_t> shape = ckpt->tensors()[index].shape;
        // The two convolution kernels are picked out by name, as their rank alone would make them
        // matrices. Of the rest, one-dimensional tensors such as biases and norm weights become
        // vectors.
        const TensorKind kind = name == "enc.conv.0.weight" || name == "enc.conv.1.weight" ? TensorKind::conv
                                : shape.size() < 2 ? TensorKind::vector
                                                   : TensorKind::matrix;
        if (auto ok = w.tensor(name, std::move(shape), kind, read_tensor(ckpt, index)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
