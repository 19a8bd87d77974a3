#include "arch/moonshine/moonshine.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <cstring>

namespace murmex::moonshine {
namespace {

const char * const tag = family_name;

murmex_status require_u32(const gguf_context * gguf, const char * key, int32_t & out) {
    uint32_t value = 0;
    const murmex_status status = kv_require_u32(gguf, key, tag, value);
    if (status == MURMEX_STATUS_OK) {
        out = static_cast<int32_t>(value);
    }
    return status;
}

murmex_status optional_u32(const gguf_context * gguf, const char * key, int32_t default_value,
                           int32_t & out) {
    uint32_t value = 0;
    switch (kv_try_u32(gguf, key, value)) {
    case 0:
        out = default_value;
        return MURMEX_STATUS_OK;
    case 1:
        out = static_cast<int32_t>(value);
        return MURMEX_STATUS_OK;
    default:
        log(MURMEX_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
}

murmex_status optional_f32(const gguf_context * gguf, const char * key, float default_value, float & out) {
    float value = 0.0f;
    switch (kv_try_f32(gguf, key, value)) {
    case 0:
        out = default_value;
        return MURMEX_STATUS_OK;
    case 1:
        out = value;
        return MURMEX_STATUS_OK;
    default:
        log(MURMEX_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
}

murmex_status int_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        log(MURMEX_LOG_ERROR, "%s: missing required KV %s", tag, key);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) {
        log(MURMEX_LOG_ERROR, "%s: KV %s is not an array", tag, key);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const gguf_type element = gguf_get_arr_type(gguf, id);
    if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32) {
        log(MURMEX_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", tag, key,
            static_cast<int>(element));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(gguf, id));
    out.assign(data, data + n); // both element types are four bytes; u32 values are taken bit for bit
    return MURMEX_STATUS_OK;
}

// Logs the reason and refuses the file; a macro so the format is checked against its arguments.
#define REFUSE(...) (log(MURMEX_LOG_ERROR, __VA_ARGS__), MURMEX_STATUS_GGUF_LOAD_ERROR)

murmex_status read_keys(const gguf_context * g, HParams & hp) {
    murmex_status s = MURMEX_STATUS_OK;
    const auto ok = [&](murmex_status status) {
        s = status;
        return status == MURMEX_STATUS_OK;
    };
    if (!ok(require_u32(g, "stt.moonshine.encoder.n_layers", hp.enc_n_layers)) ||
        !ok(require_u32(g, "stt.moonshine.encoder.d_model", hp.enc_d_model)) ||
        !ok(require_u32(g, "stt.moonshine.encoder.n_heads", hp.enc_n_heads)) ||
        !ok(optional_u32(g, "stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads)) ||
        !ok(require_u32(g, "stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim)) ||
        !ok(kv_require_string(g, "stt.moonshine.encoder.activation", tag, hp.enc_activation)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.n_layers", hp.dec_n_layers)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.d_model", hp.dec_d_model)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.n_heads", hp.dec_n_heads)) ||
        !ok(optional_u32(g, "stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim)) ||
        !ok(kv_require_string(g, "stt.moonshine.decoder.activation", tag, hp.dec_activation)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.vocab_size", hp.vocab_size)) ||
        !ok(require_u32(g, "stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings)) ||
        !ok(kv_optional_bool(g, "stt.moonshine.decoder.tie_word_embeddings", tag, true,
                             hp.tie_word_embeddings)) ||
        !ok(require_u32(g, "stt.moonshine.bos_token_id", hp.bos_token_id)) ||
        !ok(require_u32(g, "stt.moonshine.eos_token_id", hp.eos_token_id)) ||
        !ok(require_u32(g, "stt.moonshine.pad_token_id", hp.pad_token_id)) ||
        !ok(require_u32(g, "stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id)) ||
        !ok(optional_f32(g, "stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor)) ||
        !ok(optional_f32(g, "stt.moonshine.rope_theta", 10000.0f, hp.rope_theta)) ||
        !ok(kv_optional_bool(g, "stt.moonshine.attention_bias", tag, false, hp.attention_bias)) ||
        !ok(optional_u32(g, "stt.moonshine.pad_head_dim_to_multiple_of", 0,
                         hp.pad_head_dim_to_multiple_of)) ||
        !ok(int_array(g, "stt.moonshine.conv_stem.channels", hp.conv_channels)) ||
        !ok(int_array(g, "stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes)) ||
        !ok(int_array(g, "stt.moonshine.conv_stem.strides", hp.conv_strides)) ||
        !ok(optional_u32(g, "stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups)) ||
        !ok(optional_f32(g, "stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps)) ||
        !ok(kv_require_string(g, "stt.frontend.type", tag, hp.frontend_type)) ||
        !ok(require_u32(g, "stt.frontend.sample_rate", hp.sample_rate)) ||
        !ok(kv_optional_bool(g, "stt.capability.lang_detect", tag, false, hp.cap_lang_detect)) ||
        !ok(kv_optional_bool(g, "stt.capability.translate", tag, false, hp.cap_translate)) ||
        !ok(kv_optional_bool(g, "stt.capability.timestamps", tag, false, hp.cap_timestamps))) {
        return s;
    }
    return MURMEX_STATUS_OK;
}

murmex_status check(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1) {
        return REFUSE("moonshine: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return REFUSE("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                      hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
        return REFUSE("moonshine: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return REFUSE("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                      hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return REFUSE("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                      hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu") {
        return REFUSE("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                      hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return REFUSE("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                      hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return REFUSE(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
            "lm_head tensor)");
    }
    if (hp.attention_bias) {
        return REFUSE(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias "
            "slots)");
    }
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return REFUSE("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return REFUSE("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return REFUSE("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return REFUSE(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const auto & c = hp.conv_channels;
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return REFUSE("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                      c[2], hp.enc_d_model);
    }
    if (hp.groupnorm_num_groups != 1) {
        return REFUSE("moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                      hp.groupnorm_num_groups);
    }
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return REFUSE("moonshine: special token IDs must be set");
    }
    // A model file is untrusted: kernels and strides must be usable before any graph is sized by them,
    // and the hidden conv width must be positive before tensors of that width are bound.
    for (size_t i = 0; i < 3; ++i) {
        if (hp.conv_kernel_sizes[i] < 1 || hp.conv_strides[i] < 1 || c[i] < 1) {
            return REFUSE("moonshine: conv stem layer %zu has a non-positive kernel, stride or width", i);
        }
    }
    return MURMEX_STATUS_OK;
}

#undef REFUSE

} // namespace

murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_status status = read_keys(gguf, hp);
    return status != MURMEX_STATUS_OK ? status : check(hp);
}

} // namespace murmex::moonshine
