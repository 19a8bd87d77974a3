/*
 * Fills an HParams from a model file's metadata and refuses any geometry that the graphs could not
 * be built from. read_hparams runs three passes and stops at the first failure: reading the keys,
 * the relations between fields, then the minimum sizes. The order matters, because the fallback
 * for the projection width needs the decoder keys and the last pass leans on checks made by the
 * one before it. The struct is filled in place, so after a failure it may hold a partial set and
 * must not be used. max_audio_ms works from the filled struct alone and repeats its own guards
 * against zero.
 */
#include "arch/canary_qwen/hparams.h"

#include "arch/canary_qwen/log_fail.h"
#include "core/kv_readers.h"

namespace murmex::canary_qwen {
namespace {

constexpr const char * hparams_tag = "canary_qwen";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// The kv_try functions report a value as read with this result; the callers below treat any other
// result as no usable value.
constexpr int kv_read = 1;
// Zero gets through here, so a later pass has to refuse it where a field must be positive. The
// encoder's n_layers and pos_emb_max_len have no such later check and may be zero.
constexpr KvBound count = between(0, max_count);

murmex_status read_keys(const gguf_context * gguf, HParams & hp) {
    KvReader enc(gguf, hparams_tag, "stt.canary_qwen.encoder.");
    enc.u32("n_layers", hp.enc_n_layers, count)
        .u32("d_model", hp.enc_d_model, count)
        .u32("n_heads", hp.enc_n_heads, count)
        .u32("d_ff", hp.enc_d_ff, count)
        .u32("conv_kernel", hp.conv_kernel, count)
        .u32("subsampling_factor", hp.subsampling_factor, count)
        .u32("subsampling_channels", hp.subsampling_channels, count)
        .u32("pos_emb_max_len", hp.pos_emb_max_len, between(0, max_count));
    if (!enc.ok()) {
        return enc.status();
    }
    // The width is optional: a missing, unreadable or zero key all lead to the decoder's hidden
    // size further down. The upper bound is tested by hand because this call takes no range, and
    // it keeps the later cast to int32 exact.
    uint32_t output_dim = 0;
    const bool has_output_dim =
        kv_try_u32(gguf, "stt.canary_qwen.perception.output_dim", output_dim) == kv_read && output_dim != 0;
    if (has_output_dim && output_dim > max_count) {
        return log_fail(gguf_error, "%s: perception.output_dim (%u) is too large", hparams_tag, output_dim);
    }
    if (kv_try_int(gguf, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != kv_read) {
        return log_fail(gguf_error, "%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", hparams_tag);
    }
    KvReader dec(gguf, hparams_tag, "stt.canary_qwen.decoder.");
    dec.u32("n_layers", hp.dec_n_layers, count)
        .u32("hidden_size", hp.hidden_size, count)
        .u32("intermediate_size", hp.intermediate_size, count)
        .u32("n_heads", hp.n_heads, count)
        .u32("n_kv_heads", hp.n_kv_heads, count)
        .u32("head_dim", hp.head_dim, count)
        .u32("max_position_embeddings", hp.max_position_embeddings, count)
        .u32("vocab_size", hp.vocab_size, count)
        .f32("rms_norm_eps", hp.rms_norm_eps, norm_epsilon)
        .f32("rope_theta", hp.rope_theta)
        .bool_or("tie_word_embeddings", true, hp.tie_word_embeddings);
    if (!dec.ok()) {
        return dec.status();
    }
    // This has to wait until the decoder keys are in, as hidden_size would otherwise still be 0.
    hp.output_dim = has_output_dim ? static_cast<int32_t>(output_dim) : hp.hidden_size;
    KvReader front(gguf, hparams_tag, "stt.frontend.");
    front.u32("sample_rate", hp.sample_rate, count)
        .u32("num_mels", hp.num_mels, count)
        .u32("n_fft", hp.n_fft, count)
        .u32("win_length", hp.win_length, count)
        .u32("hop_length", hp.hop_length, count)
        .f32("pre_emphasis", hp.pre_emphasis)
        .f32("f_min", hp.f_min)
        .f32("f_max", hp.f_max)
        .str("pad_mode", hp.pad_mode)
        .str("normalize", hp.normalize);
    return front.status();
}

// The checks every file must pass, in the order their messages are documented.
murmex_status check_geometry(const HParams & hp) {
    // Zero is tested first because a modulo by zero is undefined. An n_heads of 0 passes here,
    // since 0 % 4 is 0, and is caught in check_sizes.
    if (hp.n_kv_heads == 0 || hp.n_heads % hp.n_kv_heads != 0) {
        return log_fail(gguf_error, "%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", hparams_tag,
                        hp.n_heads, hp.n_kv_heads);
    }
    // One factor is widened before multiplying: two counts of up to 2^24 can give 2^48, far beyond
    // int32. A fitting file has, say, 16 heads x 128 = 2048.
    const int64_t q_width = int64_t{hp.n_heads} * hp.head_dim;
    if (q_width != hp.hidden_size) {
        return log_fail(gguf_error, "%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", hparams_tag, hp.n_heads,
                        hp.head_dim, hp.hidden_size);
    }
    // By now q_width equals hidden_size, which is why the message can print the latter.
    if (hp.output_dim != q_width) {
        return log_fail(gguf_error,
                        "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
                        "embedding stream",
                        hparams_tag, hp.output_dim, hp.hidden_size);
    }
    if (hp.audio_locator_id < 0) {
        return log_fail(gguf_error, "%s: audio_locator_id must be >= 0", hparams_tag);
    }
    // Fixing both values also rules out zero for them, so check_sizes does not list them.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return log_fail(gguf_error, "%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", hparams_tag,
                        hp.subsampling_factor, hp.num_mels);
    }
    return MURMEX_STATUS_OK;
}

// Beyond the documented checks: sizes the graphs divide by or allocate from, and the placeholder id,
// which the prefill embeds before replacing it.
murmex_status check_sizes(const HParams & hp) {
    const struct {
        const char * name;
        int32_t value;
    } sizes[] = {{"encoder.d_model", hp.enc_d_model},
                 {"encoder.n_heads", hp.enc_n_heads},
                 {"encoder.d_ff", hp.enc_d_ff},
                 {"encoder.conv_kernel", hp.conv_kernel},
                 {"encoder.subsampling_channels", hp.subsampling_channels},
                 {"decoder.n_layers", hp.dec_n_layers},
                 {"decoder.hidden_size", hp.hidden_size},
                 {"decoder.intermediate_size", hp.intermediate_size},
                 {"decoder.n_heads", hp.n_heads},
                 {"decoder.head_dim", hp.head_dim},
                 {"decoder.max_position_embeddings", hp.max_position_embeddings},
                 {"decoder.vocab_size", hp.vocab_size},
                 {"frontend.sample_rate", hp.sample_rate},
                 {"frontend.n_fft", hp.n_fft},
                 {"frontend.win_length", hp.win_length},
                 {"frontend.hop_length", hp.hop_length}};
    for (const auto & s : sizes) {
        if (s.value < 1) {
            return log_fail(gguf_error, "%s: %s must be at least 1", hparams_tag, s.name);
        }
    }
    // An odd kernel can be padded equally on both sides without changing the frame count: 9 takes
    // 4 and 4.
    if (hp.conv_kernel % 2 == 0) {
        return log_fail(gguf_error, "%s: encoder conv_kernel (%d) must be odd", hparams_tag, hp.conv_kernel);
    }
    // The loop above has shown n_heads to be at least 1, so this modulo is defined.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(gguf_error, "%s: encoder d_model (%d) not divisible by n_heads (%d)", hparams_tag,
                        hp.enc_d_model, hp.enc_n_heads);
    }
    if (hp.audio_locator_id >= hp.vocab_size) {
        return log_fail(gguf_error, "%s: audio_locator_id (%d) must be below vocab_size (%d)", hparams_tag,
                        hp.audio_locator_id, hp.vocab_size);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = read_keys(gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = check_geometry(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    return check_sizes(hp);
}

// The 288 is prompt_reserve (32) plus min_output_tokens (256) from model.h; change them together.
// With 4096 positions, factor 8, hop 160 and 16000 Hz, 3808 frames remain, which is 4874240
// samples or 304640 ms.
int64_t max_audio_ms(const HParams & hp) {
    if (hp.max_position_embeddings <= 288 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 ||
        hp.sample_rate <= 0) {
        return 0;
    }
    const uint64_t frames = static_cast<uint64_t>(hp.max_position_embeddings) - 288;
    const uint64_t samples = frames * static_cast<uint64_t>(hp.subsampling_factor) *
                             static_cast<uint64_t>(hp.hop_length);
    // Multiplying before dividing keeps the precision down to a millisecond. With the factor held
    // at 8 by check_geometry and the other counts at most 2^24, the product stays below 2^61.
    return static_cast<int64_t>(samples * 1000 / static_cast<uint64_t>(hp.sample_rate));
}

} // namespace murmex::canary_qwen
