/*
 * Reads the model's hyperparameters from GGUF metadata, refuses combinations the graphs cannot
 * run, and derives how much audio fits the decoder's context. `read_hparams` first fills the
 * struct through one chain of reader calls, then validates encoder, adaptor, decoder, the widths
 * where they meet and the front end, stopping at the first failure. The struct is written in
 * place, so after a failure it may hold values that were never validated. The two duration
 * functions work from the filled struct and answer zero when a factor they need is missing.
 */
#include "arch/funasr_nano/funasr_nano.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace murmex::funasr_nano {
namespace {

constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Zero is within this bound, so fields that have to be positive are tested again during
// validation. The upper end, 2^24, keeps a product of two counts at or below 2^48.
constexpr KvBound count = between(0, max_count);

// Each built key is a temporary string that lives until the end of the whole chained statement, so
// its `c_str()` is valid during the call but must not be kept by the reader. The outcome is tested
// once, by the caller, after the chain.
void read_keys(HParams & hp, KvReader & kv) {
    const auto e = [](const char * name) { return std::string("stt.funasr_nano.encoder.") + name; };
    const auto a = [](const char * name) { return std::string("stt.funasr_nano.adaptor.") + name; };
    const auto d = [](const char * name) { return std::string("stt.funasr_nano.decoder.") + name; };
    kv.u32(e("n_blocks").c_str(), hp.enc_n_blocks, count)
        .u32(e("tp_blocks").c_str(), hp.enc_tp_blocks, count)
        .u32(e("d_model").c_str(), hp.enc_d_model, count)
        .u32(e("d_input").c_str(), hp.enc_d_input, count)
        .u32(e("n_heads").c_str(), hp.enc_n_heads, count)
        .u32(e("d_ff").c_str(), hp.enc_d_ff, count)
        .u32(e("kernel_size").c_str(), hp.enc_kernel_size, count)
        .u32(e("sanm_shift").c_str(), hp.enc_sanm_shift, count)
        .str(e("attention_type").c_str(), hp.enc_attention_type)
        .bool_or(e("normalize_before").c_str(), true, hp.enc_normalize_before)
        .u32(a("n_blocks").c_str(), hp.ad_n_blocks, count)
        .u32(a("encoder_dim").c_str(), hp.ad_encoder_dim, count)
        .u32(a("llm_dim").c_str(), hp.ad_llm_dim, count)
        .u32(a("pre_ffn_dim").c_str(), hp.ad_pre_ffn_dim, count)
        .u32(a("block_ffn_dim").c_str(), hp.ad_block_ffn_dim, count)
        .u32(a("n_heads").c_str(), hp.ad_n_heads, count)
        .u32(a("d_head").c_str(), hp.ad_d_head, count)
        .f32(a("layer_norm_eps").c_str(), hp.ad_layer_norm_eps, norm_epsilon)
        .str(a("activation").c_str(), hp.ad_activation)
        .u32(a("downsample_rate").c_str(), hp.ad_downsample_rate, count)
        .bool_or(a("use_low_frame_rate").c_str(), true, hp.use_low_frame_rate)
        .u32(d("n_layers").c_str(), hp.dec_n_layers, count)
        .u32(d("hidden_size").c_str(), hp.dec_hidden, count)
        .u32(d("intermediate_size").c_str(), hp.dec_intermediate, count)
        .u32(d("n_heads").c_str(), hp.dec_n_heads, count)
        .u32(d("n_kv_heads").c_str(), hp.dec_n_kv_heads, count)
        .u32(d("head_dim").c_str(), hp.dec_head_dim, count)
        .u32(d("vocab_size").c_str(), hp.vocab_size, count)
        .u32(d("max_position_embeddings").c_str(), hp.dec_max_positions, count)
        .f32(d("rms_norm_eps").c_str(), hp.dec_rms_norm_eps, norm_epsilon)
        .f32(d("rope_theta").c_str(), hp.dec_rope_theta)
        .bool_or(d("tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings)
        .str(d("activation").c_str(), hp.dec_activation)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.num_mels", hp.num_mels, count)
        .u32("stt.frontend.sample_rate", hp.sample_rate, count)
        .u32("stt.frontend.n_fft", hp.n_fft, count)
        .u32("stt.frontend.win_length", hp.win_length, count)
        .u32("stt.frontend.hop_length", hp.hop_length, count)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .str("stt.frontend.fbank_style", hp.fbank_style)
        .f32("stt.frontend.dither", hp.dither)
        .bool_or("stt.frontend.upscale_samples", true, hp.upscale_samples)
        .bool_or("stt.frontend.snip_edges", true, hp.snip_edges)
        .u32("stt.frontend.lfr_m", hp.lfr_m, count)
        .u32("stt.frontend.lfr_n", hp.lfr_n, count)
        .bool_or("stt.frontend.apply_cmvn", false, hp.apply_cmvn);
}

// At least two blocks are required because the first has its own weights and the rest sit in a
// separate list of n_blocks - 1. The tp stack may be empty. An odd kernel has a centre with
// equally many neighbours on both sides, for example 5 and 5 for a kernel of 11.
murmex_status validate_encoder(const HParams & hp) {
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0) {
        return log_fail(
            gguf_error,
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
            "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
            hp.enc_kernel_size);
    }
    // Heads share the width equally: 512 over 4 heads gives 128 each.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(gguf_error, "funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.enc_d_model, hp.enc_n_heads);
    }
    // One low-frame-rate column is lfr_m mel frames laid end to end, so 80 mels and lfr_m 7 need
    // d_input 560. The product is taken in int64 because two permitted counts can exceed int32. A
    // zero num_mels or lfr_m fails here too, as d_input is already at least 1.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.enc_d_input != stacked) {
        return log_fail(
            gguf_error,
            "funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
            hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    }
    if (hp.enc_attention_type != "sanm") {
        return log_fail(gguf_error, "funasr_nano: unsupported encoder attention type \"%s\"",
                        hp.enc_attention_type.c_str());
    }
    return MURMEX_STATUS_OK;
}

murmex_status validate_adaptor(const HParams & hp) {
    // Heads have to fill the width exactly, for example 8 * 128 = 1024. With both factors at least
    // 1, this also proves llm_dim positive.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 || int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim) {
        return log_fail(gguf_error, "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)",
                        hp.ad_llm_dim, hp.ad_n_heads, hp.ad_d_head);
    }
    if (hp.ad_activation != "relu") {
        return log_fail(gguf_error,
                        "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                        hp.ad_activation.c_str());
    }
    return MURMEX_STATUS_OK;
}

murmex_status validate_decoder(const HParams & hp) {
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return log_fail(gguf_error, "funasr_nano: decoder hparams must be positive");
    }
    // Query heads share key/value heads in equal groups: 16 query heads over 8 key/value heads
    // makes groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return log_fail(gguf_error, "funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                        hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // The rotary embedding turns pairs of channels; ggml aborts on an odd width.
    if (hp.dec_head_dim % 2 != 0) {
        return log_fail(gguf_error, "funasr_nano: decoder head_dim (%d) must be even", hp.dec_head_dim);
    }
    // Zero positions pass this check; the duration functions below then return 0.
    if (hp.dec_max_positions > max_positions_limit) {
        return log_fail(gguf_error, "funasr_nano: decoder max_position_embeddings (%d) above %lld",
                        hp.dec_max_positions, static_cast<long long>(max_positions_limit));
    }
    // Two names for the same function, x * sigmoid(x).
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return log_fail(gguf_error, "funasr_nano: unsupported decoder activation \"%s\"",
                        hp.dec_activation.c_str());
    }
    // The weights have no field for a separate output matrix, so accepting an untied model would
    // silently score tokens with the wrong one.
    if (!hp.dec_tie_word_embeddings) {
        return log_fail(gguf_error,
                        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                        "dec.token_embd.weight as the lm_head)");
    }
    return MURMEX_STATUS_OK;
}

// Compares the declared methods by exact name. A mismatch would not necessarily crash; it could
// feed the encoder features computed differently from what the file declares. Of the numeric
// settings, num_mels and lfr_m were already tied to the encoder width.
murmex_status validate_frontend(const HParams & hp) {
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return log_fail(gguf_error, "funasr_nano: unsupported frontend type \"%s\"",
                        hp.frontend_type.c_str());
    }
    if (hp.window != "hamming") {
        return log_fail(gguf_error, "funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
    }
    if (hp.normalize != "none") {
        return log_fail(
            gguf_error,
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN "
            "was dropped at convert)",
            hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk") {
        return log_fail(gguf_error, "funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
    }
    return MURMEX_STATUS_OK;
}

// Each part is checked alone before the widths between parts, so a mismatch reported here concerns
// parts that passed their own checks.
murmex_status validate(const HParams & hp) {
    if (const murmex_status s = validate_encoder(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = validate_adaptor(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = validate_decoder(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Adaptor columns take the place of token embeddings in the prompt, so both need the same
    // width.
    if (hp.ad_llm_dim != hp.dec_hidden) {
        return log_fail(gguf_error, "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)",
                        hp.ad_llm_dim, hp.dec_hidden);
    }
    // The adaptor reads the encoder output as its input: a wider input would read past its end.
    if (hp.ad_encoder_dim != hp.enc_d_model) {
        return log_fail(gguf_error, "funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)",
                        hp.ad_encoder_dim, hp.enc_d_model);
    }
    return validate_frontend(hp);
}

} // namespace

// Text longer than the buffer is cut off by vsnprintf. The finished text is logged through "%s",
// so a percent sign that came from a file's string is not read as a format again. Returning
// `status` lets a check log and return in one statement.
murmex_status log_fail(murmex_status status, const char * format, ...) {
    char text[log_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(MURMEX_LOG_ERROR, "%s", text);
    return status;
}

murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, family_name);
    read_keys(hp, kv);
    // Validation waits for a complete read; otherwise a missing key's default could be reported as
    // an invalid value and hide the real cause.
    if (!kv.ok()) {
        return kv.status();
    }
    return validate(hp);
}

// Multiplies the audio tokens that fit by the duration of each. With 2048 positions, 304 reserved,
// low frame rate, hop 160, lfr_n 6 and 16000 Hz: 1744 * 8 * 160 * 6 * 1000 / 16000 = 837120 ms.
uint64_t max_audio_ms(const HParams & hp) {
    // Exactly 304 positions still gives 0, as nothing is left for audio. This test also keeps the
    // subtraction below positive before its cast to unsigned.
    if (hp.dec_max_positions <= reserved_positions || hp.lfr_n < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1) {
        return 0;
    }
    uint64_t product = static_cast<uint64_t>(hp.dec_max_positions - reserved_positions);
    for (const uint64_t factor :
         {uint64_t{hp.use_low_frame_rate ? 8u : 1u}, static_cast<uint64_t>(hp.hop_length),
          static_cast<uint64_t>(hp.lfr_n), uint64_t{1000}}) {
        // Counts within their bounds can still multiply past 64 bits, and a wrapped product would
        // look like a plausible short limit. Overflow therefore returns 0, the same answer as no
        // room.
        if (__builtin_mul_overflow(product, factor, &product)) {
            return 0;
        }
    }
    // Dividing last means only the final result is rounded down.
    return product / static_cast<uint64_t>(hp.sample_rate);
}

// Unlike `max_audio_ms`, this needs only one position, so a context too small for audio still gets
// a duration.
double ms_per_audio_token(const HParams & hp) {
    if (hp.dec_max_positions < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) {
        return 0.0;
    }
    // Starting from a double keeps the whole product out of int32. The same settings give 8 * 6 *
    // 160 * 1000 / 16000 = 480 ms.
    return (hp.use_low_frame_rate ? 8.0 : 1.0) * hp.lfr_n * hp.hop_length * 1000.0 / hp.sample_rate;
}

} // namespace murmex::funasr_nano
