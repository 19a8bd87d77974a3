// Voxtral: transformers VoxtralForConditionalGeneration checkpoints (config.json, model.safetensors or its
// shards, preprocessor_config.json, tokenizer.json or the maker's tekken.json): the Whisper-style encoder,
// the projector stacking intermediate_size / hidden_size encoder frames, the Llama decoder with its own
// output head, and the Whisper extractor's filterbank and a periodic Hann window.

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
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::model_convert {
namespace {

// The filterbank spans 0 to 8 kHz, which is the whole band only at 16 kHz.
constexpr std::int64_t voxtral_sample_rate = 16000;
// Upper limits for the front end, which bound the filterbank computed from it: at most 1024 bands
// of 65536 / 2 + 1 = 32769 bins.
constexpr std::int64_t voxtral_max_mel_bins = 1024, voxtral_max_n_fft = 1 << 16;

// Pairs of checkpoint name and our name; {i} stands for the layer number and is carried over to
// the target. So "model.audio_tower.layers.3.fc1.bias" becomes "enc.blocks.3.ffn.fc1.bias". The
// decoder has rules for weights only, which is why voxtral_check_config refuses decoder biases.
const NameRule voxtral_rules[] = {
    {"model.audio_tower.conv1.weight", "enc.conv.0.weight"},
    {"model.audio_tower.conv1.bias", "enc.conv.0.bias"},
    {"model.audio_tower.conv2.weight", "enc.conv.1.weight"},
    {"model.audio_tower.conv2.bias", "enc.conv.1.bias"},
    {"model.audio_tower.embed_positions.weight", "enc.pos_emb.weight"},
    {"model.audio_tower.layer_norm.weight", "enc.ln_post.weight"},
    {"model.audio_tower.layer_norm.bias", "enc.ln_post.bias"},
    {"model.multi_modal_projector.linear_1.weight", "proj.linear_1.weight"},
    {"model.multi_modal_projector.linear_2.weight", "proj.linear_2.weight"},
    {"model.language_model.embed_tokens.weight", "dec.token_embd.weight"},
    {"model.language_model.norm.weight", "dec.output_norm.weight"},
    {"lm_head.weight", "dec.output.weight"},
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
    {"model.language_model.layers.{i}.mlp.gate_proj.weight", "dec.blocks.{i}.ffn.gate.weight"},
    {"model.language_model.layers.{i}.mlp.up_proj.weight", "dec.blocks.{i}.ffn.up.weight"},
    {"model.language_model.layers.{i}.mlp.down_proj.weight", "dec.blocks.{i}.ffn.down.weight"},
};

const NameMap & voxtral_names() {
    // Declared before the map and static like it, so that it exists when the map is built and is
    // destroyed after it.
    static std::vector<std::string> storage;
    static const NameMap map(with_saved_names(voxtral_rules, voxtral_saved_prefixes, storage));
    return map;
}

// Refuses configurations whose behaviour the model file could not record, before build_voxtral
// opens the weights. A missing optional key counts as its default, and the defaults used here all
// pass.
std::expected<void, std::string> voxtral_check_config(const JsonFile & file, const VoxtralParts & p) {
    std::string act;
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *p.audio, "activation_function", "gelu"));
    if (act != "gelu") {
        return std::unexpected(fmt::format("encoder activation '{}': only gelu", act));
    }
    // The projector's activation is read from the top level of the configuration, not from the
    // audio or text section.
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, file.root, "projector_hidden_act", "gelu"));
    if (act != "gelu") {
        return std::unexpected(fmt::format("projector activation '{}': only gelu", act));
    }
    MODEL_CONVERT_TRY_ASSIGN(act, string_member_or(file, *p.text, "hidden_act", "silu"));
    // Two names for the same function. The name found is later written to the file as it stands.
    if (act != "silu" && act != "swish") {
        return std::unexpected(fmt::format("decoder activation '{}': only silu and swish", act));
    }
    std::int64_t hidden = 0, ffn = 0;
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, *p.audio, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(ffn, int_member(file, *p.audio, "intermediate_size"));
    // The first test also protects the remainder from a division by zero. With a hidden size of
    // 1280 and an intermediate size of 5120 the projector stacks four frames; 5000 would leave a
    // remainder and is refused. voxtral_write_metadata divides by the hidden size without testing
    // it again, relying on this.
    if (hidden < 1 || ffn % hidden != 0) {
        return std::unexpected(
            "the projector stacks whole encoder frames: intermediate_size must be a multiple "
            "of hidden_size");
    }
    bool flag = false;
    MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, *p.audio, "scale_embedding", false));
    if (flag) {
        return std::unexpected("scaled encoder embeddings are not part of this model file");
    }
    // Either flag would mean bias tensors in the decoder, for which there are no names in the
    // rules.
    for (const char * key : {"attention_bias", "mlp_bias"}) {
        MODEL_CONVERT_TRY_ASSIGN(flag, bool_member_or(file, *p.text, key, false));
        if (flag) {
            return std::unexpected("decoder biases are not part of this model file");
        }
    }
    return {};
}

// The Whisper feature extractor's settings, its defaults where preprocessor_config.json is silent.
struct VoxtralFrontend {
    // At 16 kHz the default hop of 160 samples is 10 ms and the default n_fft of 400 samples is 25
    // ms. The chunk length is in seconds.
    std::int64_t feature_size = 80, sampling_rate = voxtral_sample_rate, hop_length = 160, n_fft = 400,
                 chunk_length = 30;
};

// Overlays the settings found in the file on the defaults, then checks them against the encoder
// and against fixed ranges. What it returns can be used for divisions and table sizes without
// further tests.
std::expected<VoxtralFrontend, std::string> voxtral_read_frontend(const std::filesystem::path & dir, std::int64_t mels) {
    JsonFile pre;
    MODEL_CONVERT_TRY_ASSIGN(pre, read_json_file(dir / "preprocessor_config.json"));
    VoxtralFrontend f;
    // Each pair joins a key to the member it fills. The pairs are copied by the loop, but the
    // pointers still lead to the members of f.
    for (auto [key, out] :
         {std::pair{"feature_size", &f.feature_size}, std::pair{"sampling_rate", &f.sampling_rate},
          std::pair{"hop_length", &f.hop_length}, std::pair{"n_fft", &f.n_fft},
          std::pair{"chunk_length", &f.chunk_length}}) {
        // The member serves as both fallback and destination, so an absent key leaves the default
        // in place.
        MODEL_CONVERT_TRY_ASSIGN(*out, int_member_or(pre, pre.root, key, *out));
    }
    // The default counts as a setting too: if feature_size is absent it stays 80, and an encoder
    // with 128 mel bands is then refused.
    if (f.sampling_rate != voxtral_sample_rate || f.feature_size != mels) {
        return std::unexpected("the feature extractor must give the encoder's mel bands of 16 kHz audio");
    }
    // The lower limits matter to later code: the hop is a divisor for the frame count, and the
    // band count and n_fft become unsigned table sizes. With at most 3600 s at 16000 Hz, a chunk
    // has no more than 57600000 samples, which fits in uint32.
    if (mels < 1 || mels > voxtral_max_mel_bins || f.n_fft < 2 || f.n_fft > voxtral_max_n_fft || f.hop_length < 1 ||
        f.chunk_length < 1 || f.chunk_length > 3600) {
        return std::unexpected(
            fmt::format("a front end of {} mel bands, n_fft {}, hop {} and {} s chunks is out of range", mels,
                        f.n_fft, f.hop_length, f.chunk_length));
    }
    return f;
}

// build_voxtral hands these to the vocabulary reader. The ids of "<s>", "</s>" and "<unk>" are
// looked up again when the tokenizer keys are written.
constexpr std::string_view voxtral_control_pieces[] = {
    "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]", "<unk>", "<pad>"};

// Writes the keys group by group: identity and tokenizer, encoder, projector, decoder, audio
// token, front end. It expects a configuration that passed voxtral_check_config and a front end
// from voxtral_read_frontend, since it divides by values checked there. A failure leaves the keys
// written so far in the builder, which the caller drops.
std::expected<void, std::string> voxtral_write_metadata(GgufBuilder & w, const JsonFile & file,
                                                const VoxtralParts & p, const ByteLevelVocab & vocab,
                                                const VoxtralFrontend & front) {
    const json::Value & audio = *p.audio;
    const json::Value & text = *p.text;
    // The id of a piece in the vocabulary, or the fallback if the vocabulary does not have it.
    const auto id_or = [&](std::string_view piece, std::int64_t fallback) {
        const auto it = vocab.ids.find(piece);
        return it == vocab.ids.end() ? fallback : it->second;
    };
    w.string("general.architecture", "voxtral");
    w.string("stt.variant", "voxtral-mini-3b-2507");
    w.string("tokenizer.ggml.model", "gpt2");
    w.string("tokenizer.ggml.pre", "tekken");
    w.string_array("tokenizer.ggml.tokens", vocab.pieces);
    w.i32_array("tokenizer.ggml.token_type", vocab.types);
    w.string_array("tokenizer.ggml.merges", vocab.merges);
    std::int64_t bos = 0, eos = 0;
    // The configuration wins over the vocabulary, and the vocabulary over the fixed ids 1 and 2.
    MODEL_CONVERT_TRY_ASSIGN(bos, int_member_or(file, text, "bos_token_id", id_or("<s>", 1)));
    MODEL_CONVERT_TRY_ASSIGN(eos, int_member_or(file, text, "eos_token_id", id_or("</s>", 2)));
    if (auto ok = set_sizes(w, {{"tokenizer.ggml.bos_token_id", bos}, {"tokenizer.ggml.eos_token_id", eos}});
        !ok) {
        return ok;
    }
    // Unlike the two ids above, this one has no fallback: without the piece the key is left out.
    if (vocab.ids.contains("<unk>")) {
        if (auto ok = set_sizes(w, {{"tokenizer.ggml.unknown_token_id", vocab.ids.find("<unk>")->second}});
            !ok) {
            return ok;
        }
    }
    std::int64_t d_model = 0, heads = 0, ffn = 0, layers = 0, mels = 0, positions = 0;
    MODEL_CONVERT_TRY_ASSIGN(d_model, int_member(file, audio, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(heads, int_member(file, audio, "num_attention_heads"));
    MODEL_CONVERT_TRY_ASSIGN(ffn, int_member(file, audio, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(layers, int_member(file, audio, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(positions, int_member(file, audio, "max_source_positions"));
    // Tested here because the head dimension below divides by it; 1280 over 20 heads gives 64.
    if (heads < 1) {
        return std::unexpected("config.json: the encoder has no attention heads");
    }
    const std::string e = "stt.voxtral.encoder.";
    if (auto ok = set_sizes(w, {{e + "n_layers", layers},
                                {e + "d_model", d_model},
                                {e + "n_heads", heads},
                                {e + "head_dim", d_model / heads},
                                {e + "ffn_dim", ffn},
                                {e + "num_mel_bins", mels},
                                {e + "max_source_positions", positions}});
        !ok) {
        return ok;
    }
    // Can be a constant because voxtral_check_config accepts nothing else; the same holds for the
    // projector's activation below.
    w.string(e + "activation", "gelu");
    // The division is exact, as the check on the configuration made sure: 5120 / 1280 stacks four
    // encoder frames, and those frames side by side make an input 5120 wide.
    if (auto ok = set_sizes(w, {{"stt.voxtral.projector.downsample_factor", ffn / d_model},
                                {"stt.voxtral.projector.input_dim", ffn}});
        !ok) {
        return ok;
    }
    w.string("stt.voxtral.projector.hidden_act", "gelu");
    std::int64_t n_layers = 0, hidden = 0, inter = 0, n_heads = 0, kv = 0, head_dim = 0, max_pos = 0,
                 n_vocab = 0;
    MODEL_CONVERT_TRY_ASSIGN(n_layers, int_member(file, text, "num_hidden_layers"));
    MODEL_CONVERT_TRY_ASSIGN(hidden, int_member(file, text, "hidden_size"));
    MODEL_CONVERT_TRY_ASSIGN(inter, int_member(file, text, "intermediate_size"));
    MODEL_CONVERT_TRY_ASSIGN(n_heads, int_member(file, text, "num_attention_heads"));
    // For this value and the next, 0 stands for "not given", so an explicit 0 in the configuration
    // is treated like a missing key.
    MODEL_CONVERT_TRY_ASSIGN(kv, int_member_or(file, text, "num_key_value_heads", 0));
    MODEL_CONVERT_TRY_ASSIGN(head_dim, int_member_or(file, text, "head_dim", 0));
    MODEL_CONVERT_TRY_ASSIGN(max_pos, int_member(file, text, "max_position_embeddings"));
    MODEL_CONVERT_TRY_ASSIGN(n_vocab, int_member(file, text, "vocab_size"));
    if (n_heads < 1) {
        return std::unexpected("config.json: the decoder has no attention heads");
    }
    const std::string d = "stt.voxtral.decoder.";
    // The replacements for absent values are made here: as many key/value heads as attention
    // heads, and a head dimension of hidden / n_heads. An explicit head dimension need not match
    // that quotient: a hidden size of 3072 with 32 heads would give 96, but a configured 128 is
    // kept.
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
    MODEL_CONVERT_TRY_ASSIGN(number, number_member_or(file, text, "rms_norm_eps", 1e-5));
    // Read as a double and narrowed to the file's 32-bit float; the theta below takes the same
    // path through the same variable.
    w.f32(d + "rms_norm_eps", static_cast<float>(number));
    MODEL_CONVERT_TRY_ASSIGN(number, voxtral_rope_theta(file, text, 10000.0));
    w.f32(d + "rope_theta", static_cast<float>(number));
    bool tied = false;
    // Only recorded. Whatever the flag says, build_voxtral asks for a separate output head among
    // the tensors.
    MODEL_CONVERT_TRY_ASSIGN(tied, bool_member_or(file, text, "tie_word_embeddings", false));
    w.boolean(d + "tie_word_embeddings", tied);
    std::int64_t audio_token = 0;
    // Taken from the top level of the configuration and mandatory, with no lookup in the
    // vocabulary.
    MODEL_CONVERT_TRY_ASSIGN(audio_token, int_member(file, file.root, "audio_token_id"));
    if (auto ok = set_sizes(w, {{"stt.voxtral.audio_token_id", audio_token}}); !ok) {
        return ok;
    }
    // With the defaults, 30 s at 16000 Hz is 480000 samples, which at a hop of 160 gives the 3000
    // frames stored as nb_max_frames.
    const std::int64_t samples = front.chunk_length * front.sampling_rate;
    w.string("stt.frontend.type", "mel");
    // The window length equals n_fft because the stored window tensor has exactly n_fft values,
    // with no padding to describe.
    if (auto ok = set_sizes(w, {{"stt.frontend.num_mels", mels},
                                {"stt.frontend.sample_rate", front.sampling_rate},
                                {"stt.frontend.n_fft", front.n_fft},
                                {"stt.frontend.win_length", front.n_fft},
                                {"stt.frontend.hop_length", front.hop_length}});
        !ok) {
        return ok;
    }
    // From here to the centring flag the values are fixed and not read from
    // preprocessor_config.json, apart from f_max, which is half the sampling rate, or 8000. The
    // names of the window and the mel scale have to agree with the two tables that build_voxtral
    // computes.
    w.string("stt.frontend.window", "hann_periodic");
    w.string("stt.frontend.normalize", "per_utterance");
    w.f32("stt.frontend.dither", 0.0f);
    w.f32("stt.frontend.pre_emphasis", 0.0f);
    w.f32("stt.frontend.f_min", 0.0f);
    w.f32("stt.frontend.f_max", static_cast<float>(front.sampling_rate) / 2);
    w.string("stt.frontend.pad_mode", "reflect");
    w.string("stt.frontend.mel_norm", "slaney");
    w.boolean("stt.frontend.center", true);
    // An integer division, so a last hop that is not complete is not counted as a frame.
    return set_sizes(w, {{"stt.frontend.chunk_length", front.chunk_length},
                         {"stt.frontend.n_samples", samples},
                         {"stt.frontend.nb_max_frames", samples / front.hop_length}});
}

// Our name decides first and the rank second. The two convolution weights are named outright, the
// position table counts as a vector in spite of its two dimensions, and of the rest anything below
// two dimensions, such as a bias or a norm, is a vector.
TensorKind tensor_kind(std::string_view name, std::size_t dims) {
    if (name == "enc.conv.0.weight" || name == "enc.conv.1.weight") {
        return TensorKind::conv;
    }
    return name == "enc.pos_emb.weight" || dims < 2 ? TensorKind::vector : TensorKind::matrix;
}

} // namespace

// Reads and checks the sources first, and only then creates the builder: configuration, renamed
// tensor list, front end, vocabulary. After that come the metadata, the two computed front-end
// tables and the checkpoint's tensors. The first error ends the conversion and no builder is
// returned.
std::expected<GgufBuilder, std::string> build_voxtral(const std::filesystem::path & dir, FileType file_type) {
    JsonFile file;
    MODEL_CONVERT_TRY_ASSIGN(file, read_json_file(dir / "config.json"));
    VoxtralParts parts;
    // The parts hold pointers to sections of the configuration, so the file has to stay alive and
    // unchanged for as long as they are used.
    MODEL_CONVERT_TRY_ASSIGN(parts, read_voxtral_parts(file));
    if (auto ok = voxtral_check_config(file, parts); !ok) {
        return std::unexpected(ok.error());
    }
    SharedCheckpoint ckpt;
    MODEL_CONVERT_TRY_ASSIGN(ckpt, open_safetensors_in(dir));
    std::vector<Renamed> renamed;
    MODEL_CONVERT_TRY_ASSIGN(renamed, rename_all(voxtral_names(), tensor_names(*ckpt)));
    // Sorting by our names serves two ends: the binary search below depends on it, and the tensors
    // are declared in that order at the end.
    std::ranges::sort(renamed, {}, &Renamed::target);
    std::vector<std::string> missing;
    // Collects the absent names instead of stopping at the first, so that one message lists them
    // all.
    for (const char * name : {"dec.output.weight", "dec.token_embd.weight", "enc.pos_emb.weight"}) {
        if (!std::ranges::binary_search(renamed, std::string_view(name), {},
                                        [](const Renamed & r) { return std::string_view(r.target); })) {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    std::int64_t mels = 0, vocab_size = 0;
    // Read ahead of the front end, which has to be checked against this band count.
    MODEL_CONVERT_TRY_ASSIGN(mels, int_member(file, *parts.audio, "num_mel_bins"));
    MODEL_CONVERT_TRY_ASSIGN(vocab_size, int_member(file, *parts.text, "vocab_size"));
    VoxtralFrontend front;
    MODEL_CONVERT_TRY_ASSIGN(front, voxtral_read_frontend(dir, mels));
    ByteLevelVocab vocab;
    MODEL_CONVERT_TRY_ASSIGN(vocab, read_byte_level_vocab(dir, voxtral_control_pieces));
    // Token ids index both the pieces and the decoder's rows, so the two counts have to be equal.
    // The sizes are compared as signed integers because the configuration's value could be
    // negative.
    if (static_cast<std::int64_t>(vocab.pieces.size()) != vocab_size) {
        return std::unexpected(
            fmt::format("{} tokenizer pieces, the decoder {} rows", vocab.pieces.size(), vocab_size));
    }

    GgufBuilder w(file_type);
    if (auto ok = voxtral_write_metadata(w, file, parts, vocab, front); !ok) {
        return std::unexpected(ok.error());
    }
    const auto n_fft = static_cast<std::size_t>(front.n_fft);
    // One row per mel band and one column per frequency bin of a real transform: n_fft 400 gives
    // 400 / 2 + 1 = 201, so 80 bands make a table of 80 by 201. The shape has to match the number
    // of values computed.
    if (auto ok = w.tensor("frontend.mel_filterbank", {mels, front.n_fft / 2 + 1}, TensorKind::vector,
                           computed(slaney_filterbank(static_cast<std::size_t>(mels), voxtral_sample_rate, n_fft)));
        !ok) {
        return std::unexpected(ok.error());
    }
    // One value per sample of the transform, so the length follows n_fft, as the win_length key
    // does.
    if (auto ok =
            w.tensor("frontend.window", {front.n_fft}, TensorKind::vector, computed(hann_periodic(n_fft)));
        !ok) {
        return std::unexpected(ok.error());
    }
    for (const auto & r : renamed) {
        // The source names came from this checkpoint through tensor_names, so the lookup is
        // dereferenced directly.
        const std::size_t index = *ckpt->find(r.source);
        std::vector<std::int64_t> shape = ckpt->tensors()[index].shape;
        // The rank is read before the next statement moves the shape away.
        const TensorKind kind = tensor_kind(r.target, shape.size());
        // Declares the tensor with a deferred read. The source keeps its own share of the
        // checkpoint, which therefore stays open after this function returns.
        if (auto ok = w.tensor(r.target, std::move(shape), kind, read_tensor(ckpt, index)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return w;
}

} // namespace sonvera::model_convert
