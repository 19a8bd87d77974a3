#include "arch/parakeet/hparams.h"

#include "arch/parakeet/log_fail.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model.h"

#include <cmath>
#include <string>

namespace murmex::parakeet {
namespace {

constexpr const char * tag = "parakeet";
constexpr int kv_absent = 0;
constexpr int kv_read = 1;
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

std::string key_of(const char * suffix) {
    return std::string("stt.parakeet.") + suffix;
}

// Each reader returns false after the core reader has logged the fault.
bool req_u32(const gguf_context * ctx, const std::string & key, int32_t & out) {
    uint32_t v = 0;
    if (kv_require_u32(ctx, key.c_str(), tag, v) != MURMEX_STATUS_OK) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool req_f32(const gguf_context * ctx, const std::string & key, float & out) {
    return kv_require_f32(ctx, key.c_str(), tag, out) == MURMEX_STATUS_OK;
}

bool req_str(const gguf_context * ctx, const std::string & key, std::string & out) {
    return kv_require_string(ctx, key.c_str(), tag, out) == MURMEX_STATUS_OK;
}

bool opt_i32(const gguf_context * ctx, const std::string & key, int32_t def, int32_t & out) {
    return kv_optional_i32(ctx, key.c_str(), tag, def, out) == MURMEX_STATUS_OK;
}

bool opt_str(const gguf_context * ctx, const std::string & key, const char * def, std::string & out) {
    return kv_optional_string(ctx, key.c_str(), tag, def, out) == MURMEX_STATUS_OK;
}

bool opt_u32(const gguf_context * ctx, const std::string & key, int32_t def, int32_t & out) {
    uint32_t v = 0;
    const int found = kv_try_u32(ctx, key.c_str(), v);
    if (found == kv_absent) {
        out = def;
        return true;
    }
    if (found != kv_read) {
        log(MURMEX_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", tag, key.c_str());
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

murmex_status read_encoder(const gguf_context * ctx, ModelHParams & hp) {
    const struct {
        const char * key;
        int32_t & out;
    } sizes[] = {
        {"encoder.n_layers", hp.n_layers},
        {"encoder.d_model", hp.d_model},
        {"encoder.n_heads", hp.n_heads},
        {"encoder.d_ff", hp.d_ff},
        {"encoder.conv_kernel", hp.conv_kernel},
        {"encoder.subsampling_factor", hp.subsampling_factor},
        {"encoder.subsampling_channels", hp.subsampling_channels},
        {"encoder.pos_emb_max_len", hp.pos_emb_max_len},
    };
    for (const auto & s : sizes) {
        if (!req_u32(ctx, key_of(s.key), s.out)) {
            return gguf_error;
        }
    }
    if (kv_optional_bool(ctx, key_of("encoder.use_bias").c_str(), tag, false, hp.use_bias) !=
            MURMEX_STATUS_OK ||
        kv_optional_bool(ctx, key_of("encoder.xscaling").c_str(), tag, false, hp.xscaling) !=
            MURMEX_STATUS_OK ||
        !opt_i32(ctx, key_of("encoder.att_context_left"), -1, hp.att_context_left) ||
        !opt_i32(ctx, key_of("encoder.att_context_right"), -1, hp.att_context_right)) {
        return gguf_error;
    }

    std::vector<int32_t> choices;
    const std::string choices_key = key_of("encoder.att_context_size_choices");
    const int found = kv_try_i32_array(ctx, choices_key.c_str(), choices);
    hp.att_context_size_choices.clear();
    if (found == kv_absent) {
        hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    } else if (found != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    } else {
        if (choices.empty() || choices.size() % 2 != 0) {
            return log_fail(
                gguf_error,
                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                choices.size());
        }
        for (size_t i = 0; i < choices.size(); i += 2) {
            hp.att_context_size_choices.emplace_back(choices[i], choices[i + 1]);
        }
        const auto [l0, r0] = hp.att_context_size_choices.front();
        if (l0 != hp.att_context_left || r0 != hp.att_context_right) {
            return log_fail(
                gguf_error,
                "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                "GGUF is inconsistent",
                l0, r0, hp.att_context_left, hp.att_context_right);
        }
    }

    if (read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_left_choices",
                              hp.att_chunk_left_choices) ||
        read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices",
                              hp.att_chunk_chunk_choices) ||
        read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_right_choices",
                              hp.att_chunk_right_choices)) {
        return gguf_error;
    }

    std::string style;
    if (!opt_str(ctx, key_of("encoder.att_context_style"), "regular", style)) {
        return gguf_error;
    }
    if (style == "regular") {
        hp.att_context_style = att_style_regular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = att_style_chunked_limited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = att_style_chunked_limited_with_rc;
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            return log_fail(
                gguf_error,
                "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                hp.att_chunk_right_choices.size());
        }
    } else {
        return log_fail(gguf_error,
                        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                        "chunked_limited_with_rc)",
                        style.c_str());
    }

    std::string norm;
    if (!opt_i32(ctx, key_of("encoder.conv_context_left"), -1, hp.conv_context_left) ||
        !opt_i32(ctx, key_of("encoder.conv_context_right"), -1, hp.conv_context_right) ||
        !opt_str(ctx, key_of("encoder.conv_norm_type"), "batch_norm", norm)) {
        return gguf_error;
    }
    if (norm == "batch_norm") {
        hp.conv_norm_type = conv_norm_batch;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = conv_norm_layer;
    } else {
        return log_fail(gguf_error,
                        "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                        norm.c_str());
    }
    if (!opt_i32(ctx, key_of("encoder.streaming.pre_encode_cache_size"), 0, hp.pre_encode_cache_size) ||
        !opt_i32(ctx, key_of("encoder.streaming.drop_extra_pre_encoded"), 0, hp.drop_extra_pre_encoded) ||
        !opt_i32(ctx, key_of("encoder.streaming.sampling_frames_first"), 0, hp.sampling_frames_first)) {
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_head(const gguf_context * ctx, ModelHParams & hp) {
    std::string head;
    if (!opt_str(ctx, key_of("head_kind"), "tdt", head)) {
        return gguf_error;
    }
    if (head == "tdt") {
        hp.head_kind = head_tdt;
    } else if (head == "rnnt") {
        hp.head_kind = head_rnnt;
    } else if (head == "ctc") {
        hp.head_kind = head_ctc;
    } else {
        return log_fail(gguf_error, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                        head.c_str());
    }
    if (hp.head_kind == head_ctc) {
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return MURMEX_STATUS_OK;
    }
    if (!req_u32(ctx, key_of("predictor.hidden"), hp.predictor_hidden) ||
        !req_u32(ctx, key_of("predictor.n_layers"), hp.predictor_layers) ||
        !req_u32(ctx, key_of("predictor.vocab"), hp.predictor_vocab) ||
        !req_u32(ctx, key_of("joint.hidden"), hp.joint_hidden) ||
        !req_u32(ctx, key_of("joint.num_extra_outputs"), hp.joint_extra_outputs) ||
        !req_str(ctx, key_of("joint.activation"), hp.joint_activation)) {
        return gguf_error;
    }
    if (hp.head_kind == head_rnnt) {
        hp.tdt_durations.clear();
        hp.max_symbols = 10;
        return MURMEX_STATUS_OK;
    }
    if (kv_try_i32_array(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    }
    if (!opt_u32(ctx, key_of("tdt.max_symbols"), 10, hp.max_symbols)) {
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_frontend(const gguf_context * ctx, ModelHParams & hp) {
    if (!req_str(ctx, "stt.frontend.type", hp.frontend_type) ||
        !req_u32(ctx, "stt.frontend.num_mels", hp.num_mels) ||
        !req_u32(ctx, "stt.frontend.sample_rate", hp.sample_rate) ||
        !req_u32(ctx, "stt.frontend.n_fft", hp.n_fft) ||
        !req_u32(ctx, "stt.frontend.win_length", hp.win_length) ||
        !req_u32(ctx, "stt.frontend.hop_length", hp.hop_length) ||
        !req_str(ctx, "stt.frontend.window", hp.window) ||
        !req_str(ctx, "stt.frontend.normalize", hp.normalize) ||
        !req_f32(ctx, "stt.frontend.dither", hp.dither) ||
        !req_f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis) ||
        !req_f32(ctx, "stt.frontend.f_min", hp.f_min) || !req_f32(ctx, "stt.frontend.f_max", hp.f_max)) {
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_prompt(const gguf_context * ctx, ModelHParams & hp) {
    uint32_t n = 0;
    const int found = kv_try_u32(ctx, "stt.parakeet.prompt.num_prompts", n);
    if (found == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    if (!req_u32(ctx, key_of("prompt.num_prompts"), hp.num_prompts)) {
        return gguf_error;
    }
    if (hp.num_prompts < 1) {
        return MURMEX_STATUS_OK;
    }
    hp.has_prompt = true;
    if (!req_u32(ctx, key_of("prompt.hidden"), hp.prompt_hidden) ||
        !req_str(ctx, key_of("prompt.field"), hp.prompt_field) ||
        !req_str(ctx, key_of("prompt.activation"), hp.prompt_activation)) {
        return gguf_error;
    }
    const int locales = kv_try_string_array(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
    if (locales == kv_absent) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    }
    if (locales != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    }
    const int indices = kv_try_i32_array(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
    if (indices == kv_absent) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    }
    if (indices != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    }
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return log_fail(gguf_error,
                        "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                        hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    if (!opt_u32(ctx, key_of("prompt.auto_id"), -1, hp.prompt_auto_id)) {
        return gguf_error;
    }
    if (hp.prompt_activation != "relu") {
        return log_fail(gguf_error,
                        "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                        hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden < 1) {
        return log_fail(gguf_error, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    }
    for (const int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            return log_fail(gguf_error, "parakeet: prompt dictionary index %d out of range [0, %d)", index,
                            hp.num_prompts);
        }
    }
    if (hp.prompt_auto_id >= hp.num_prompts) {
        return log_fail(gguf_error, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id,
                        hp.num_prompts);
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_vad(const gguf_context * ctx, ModelHParams & hp) {
    uint32_t probe = 0;
    if (kv_try_u32(ctx, "stt.parakeet.vad.hidden", probe) == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    hp.has_vad_head = true;
    std::string activation;
    if (!req_u32(ctx, key_of("vad.hidden"), hp.vad_hidden) ||
        !req_u32(ctx, key_of("vad.context_kernel"), hp.vad_context_kernel) ||
        !req_str(ctx, key_of("vad.activation"), activation) ||
        !req_f32(ctx, key_of("vad.speech_threshold"), hp.speech_threshold) ||
        !req_f32(ctx, key_of("vad.min_speech_seconds"), hp.min_speech_seconds) ||
        !req_f32(ctx, key_of("vad.min_gap_seconds"), hp.min_gap_seconds) ||
        !req_f32(ctx, key_of("segmenter.max_segment_seconds"), hp.max_segment_seconds) ||
        !req_f32(ctx, key_of("segmenter.min_segment_seconds"), hp.min_segment_seconds) ||
        !req_f32(ctx, key_of("segmenter.min_pause_seconds"), hp.min_pause_seconds) ||
        !req_f32(ctx, key_of("segmenter.scan_block_seconds"), hp.scan_block_seconds)) {
        return gguf_error;
    }
    const float values[] = {hp.speech_threshold,    hp.min_speech_seconds,  hp.min_gap_seconds,
                            hp.max_segment_seconds, hp.min_segment_seconds, hp.min_pause_seconds,
                            hp.scan_block_seconds};
    bool finite = true;
    for (const float v : values) {
        finite = finite && std::isfinite(v);
    }
    // A NaN would pass every comparison below and a tiny scan block would scan forever; both are refused.
    const bool accepted = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel >= 1 &&
                          hp.vad_context_kernel % 2 == 1 && finite &&
                          hp.max_segment_seconds > hp.min_segment_seconds &&
                          hp.scan_block_seconds >= hp.max_segment_seconds && hp.scan_block_seconds >= 0.5f;
    if (!accepted) {
        return log_fail(
            gguf_error,
            "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
            activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_speaker_kernel(const gguf_context * ctx, ModelHParams & hp) {
    const int found = kv_try_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers);
    if (found == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    if (found != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    }
    if (hp.spk_kernel_layers.empty()) {
        return MURMEX_STATUS_OK;
    }
    hp.has_speaker_kernel = true;
    if (!req_str(ctx, key_of("encoder.spk_kernel_type"), hp.spk_kernel_type)) {
        return gguf_error;
    }
    if (hp.spk_kernel_type != "ff") {
        return log_fail(gguf_error,
                        "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                        hp.spk_kernel_type.c_str());
    }
    if (kv_optional_bool(ctx, key_of("encoder.add_bg_spk_kernel").c_str(), tag, false,
                         hp.add_bg_spk_kernel) != MURMEX_STATUS_OK) {
        return gguf_error;
    }
    for (const int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return log_fail(
                gguf_error,
                "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                layer);
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status validate(const ModelHParams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_fail(gguf_error, "parakeet: encoder hparams must be positive");
    }
    if (hp.d_model % hp.n_heads != 0) {
        return log_fail(gguf_error, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.d_model, hp.n_heads);
    }
    if (hp.head_kind != head_ctc) {
        if (hp.predictor_hidden < 1 || hp.predictor_layers < 1 || hp.predictor_vocab < 2) {
            return log_fail(gguf_error, "parakeet: predictor hparams must be positive");
        }
        if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) {
            return log_fail(gguf_error, "parakeet: joint hparams invalid");
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" &&
            hp.joint_activation != "tanh") {
            return log_fail(
                gguf_error,
                "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                hp.joint_activation.c_str());
        }
        if (hp.head_kind == head_rnnt && hp.joint_extra_outputs != 0) {
            return log_fail(gguf_error,
                            "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                            hp.joint_extra_outputs);
        }
        if (hp.head_kind == head_tdt) {
            if (hp.tdt_durations.empty()) {
                return log_fail(gguf_error,
                                "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            }
            if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
                return log_fail(gguf_error,
                                "parakeet: stt.parakeet.tdt.durations length (%zu) must equal "
                                "joint.num_extra_outputs (%d)",
                                hp.tdt_durations.size(), hp.joint_extra_outputs);
            }
            for (const int32_t d : hp.tdt_durations) {
                if (d < 0) {
                    return log_fail(gguf_error,
                                    "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
                }
            }
            if (hp.max_symbols < 0) {
                return log_fail(gguf_error, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                                hp.max_symbols);
            }
        }
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        return log_fail(gguf_error, "parakeet: frontend dimensions must be positive");
    }
    if (hp.win_length > hp.n_fft) {
        return log_fail(gguf_error, "parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length,
                        hp.n_fft);
    }
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return log_fail(gguf_error, "parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                        static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
    }
    if (!(hp.dither >= 0.0f)) {
        return log_fail(gguf_error, "parakeet: frontend dither must be >= 0 (got %f)",
                        static_cast<double>(hp.dither));
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "parakeet: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return log_fail(gguf_error,
                        "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                        hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return log_fail(
            gguf_error,
            "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
            "implemented)",
            hp.normalize.c_str());
    }
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return log_fail(gguf_error,
                        "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                        hp.n_fft);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_int_array_option(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    const int found = kv_try_i32_array(ctx, key, out);
    if (found == kv_absent) {
        out.clear();
        return MURMEX_STATUS_OK;
    }
    if (found != kv_read) {
        return log_fail(gguf_error, "parakeet: %s has wrong type (expected int32 array)", key);
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_hparams(const gguf_context * ctx, ModelHParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = read_encoder(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_head(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_frontend(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_prompt(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::string masking;
    if (!opt_str(ctx, key_of("encoder.length_masking"), "none", masking)) {
        return gguf_error;
    }
    if (masking != "none" && masking != "kestrel") {
        return log_fail(gguf_error, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    hp.kestrel_length_masking = masking == "kestrel";
    std::string budget;
    if (!opt_str(ctx, key_of("tdt.symbol_budget"), "per_frame", budget)) {
        return gguf_error;
    }
    if (budget != "per_frame" && budget != "global") {
        return log_fail(gguf_error, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
    hp.symbol_budget_global = budget == "global";
    if (const murmex_status s = read_vad(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if ((hp.has_vad_head || hp.kestrel_length_masking) && hp.att_context_style != att_style_regular) {
        return log_fail(gguf_error, "parakeet: kestrel masking / VAD head require regular attention");
    }
    if (hp.symbol_budget_global && hp.head_kind != head_tdt) {
        return log_fail(gguf_error, "parakeet: tdt.symbol_budget=global requires a TDT head");
    }
    if (const murmex_status s = read_speaker_kernel(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    return validate(hp);
}

void set_default_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_translate = 0;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

HParams encoder_params(const ModelHParams & hp) {
    HParams e;
    e.n_layers = hp.n_layers;
    e.d_model = hp.d_model;
    e.n_heads = hp.n_heads;
    e.conv_kernel = hp.conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.xscaling = hp.xscaling;
    e.att_context_left = hp.att_context_left;
    e.att_context_right = hp.att_context_right;
    e.att_context_style = hp.att_context_style;
    e.conv_context_left = hp.conv_context_left;
    e.conv_context_right = hp.conv_context_right;
    e.conv_norm_type = hp.conv_norm_type;
    e.kestrel = hp.kestrel_length_masking;
    e.num_mels = hp.num_mels;
    e.has_prompt_head = hp.has_prompt;
    e.num_prompts = hp.num_prompts;
    e.has_speaker_kernels = hp.has_speaker_kernel;
    return e;
}

int32_t subsampled_mel_bands(const ModelHParams & hp) {
    int32_t n = hp.num_mels;
    for (int stage = 0; stage < 3; ++stage) {
        n = hp.att_context_style == att_style_chunked_limited ? n / 2 + 1 : (n - 1) / 2 + 1;
    }
    return n;
}

} // namespace murmex::parakeet
