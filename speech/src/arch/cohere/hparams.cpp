/*
 * Reads the model parameters from GGUF metadata and refuses sets that the encoder, decoder or
 * frontend cannot run with. read_hparams chains two steps: read_keys fetches the keys through one
 * KvReader, which carries the status of the reads, and validate runs only when that status is
 * good. Limits on a single integer sit in read_keys, while relations between values and the
 * supported names are checked in validate. hp is filled in place, so it is usable only after an OK
 * return.
 */
#include "arch/cohere/hparams.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::cohere {
namespace {

constexpr const char * hparams_tag = "cohere";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model; a file past them is refused before anything is sized by it.
// The lower bound 0 leaves the positivity checks below to name the fault.
constexpr KvBound layers = between(0, 1024);
// Also limits head counts, channels and mel bins. The product of two such values can reach 2^32,
// so code that multiplies them needs 64 bits.
constexpr KvBound width = between(0, 1 << 16);
constexpr KvBound positions = between(0, 1 << 20);
constexpr KvBound rate = between(0, 1 << 20);
constexpr KvBound token_id = between(0, (1 << 24) - 1);

// The calls chain on one reader, and its status is looked at once, in read_hparams. The "_or"
// forms carry a default: true for the three flags and "reflect" for the padding. The float keys
// take no bound here, which is why validate checks the mel band itself.
void read_keys(HParams & hp, KvReader & kv) {
    EncoderHParams & e = hp.encoder;
    DecoderHParams & d = hp.decoder;
    FrontendHParams & f = hp.frontend;
    kv.u32("stt.cohere.encoder.n_layers", e.n_layers, layers)
        .u32("stt.cohere.encoder.d_model", e.d_model, width)
        .u32("stt.cohere.encoder.n_heads", e.n_heads, width)
        .u32("stt.cohere.encoder.d_ff", e.d_ff, width)
        .u32("stt.cohere.encoder.conv_kernel", e.conv_kernel, between(0, 1023))
        .u32("stt.cohere.encoder.subsampling_factor", e.subsampling_factor, between(0, 1024))
        .u32("stt.cohere.encoder.subsampling_channels", e.subsampling_channels, width)
        .u32("stt.cohere.encoder.pos_emb_max_len", e.pos_emb_max_len, positions)
        .bool_or("stt.cohere.encoder.use_bias", true, e.use_bias)
        .u32("stt.cohere.decoder.n_layers", d.n_layers, layers)
        .u32("stt.cohere.decoder.hidden_size", d.hidden_size, width)
        .u32("stt.cohere.decoder.n_heads", d.n_heads, width)
        .u32("stt.cohere.decoder.inner_size", d.inner_size, width)
        .u32("stt.cohere.decoder.max_seq_len", d.max_seq_len, positions)
        .str("stt.cohere.decoder.activation", d.activation)
        .u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id, token_id)
        .bool_or("stt.cohere.head.log_softmax", true, hp.log_softmax)
        .bool_or("stt.cohere.head.tied_weights", true, hp.tied_weights)
        .str("stt.frontend.type", f.type)
        .u32("stt.frontend.num_mels", f.num_mels, width)
        .u32("stt.frontend.sample_rate", f.sample_rate, rate)
        .u32("stt.frontend.n_fft", f.n_fft, width)
        .u32("stt.frontend.win_length", f.win_length, width)
        .u32("stt.frontend.hop_length", f.hop_length, width)
        .str("stt.frontend.window", f.window)
        .str("stt.frontend.normalize", f.normalize)
        .f32("stt.frontend.dither", f.dither)
        .f32("stt.frontend.pre_emphasis", f.pre_emphasis)
        .f32("stt.frontend.f_min", f.f_min)
        .f32("stt.frontend.f_max", f.f_max)
        .str_or("stt.frontend.pad_mode", "reflect", f.pad_mode);
}

// Returns at the first failed check, and the order matters: the counts are proved positive before
// they serve as divisors. pos_emb_max_len is not checked, so it may be 0, and max_audio_ms then
// returns 0.
murmex_status validate(const HParams & hp) {
    const EncoderHParams & e = hp.encoder;
    const DecoderHParams & d = hp.decoder;
    const FrontendHParams & f = hp.frontend;
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.d_ff < 1 || e.conv_kernel < 1 ||
        e.subsampling_factor < 1 || e.subsampling_channels < 1) {
        return log_fail(gguf_error, "cohere: encoder hparams must be positive");
    }
    // Attention splits the width evenly over the heads, for example 1280 over 8 heads into 160
    // each; a remainder would belong to no head.
    if (e.d_model % e.n_heads != 0) {
        return log_fail(gguf_error, "cohere: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model,
                        e.n_heads);
    }
    // The 'same' depthwise convolution keeps the frame count only for an odd kernel; an even one would
    // fail the residual add at the first run.
    if (e.conv_kernel % 2 == 0) {
        return log_fail(gguf_error, "cohere: encoder conv_kernel (%d) must be odd", e.conv_kernel);
    }
    if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.inner_size < 1 || d.max_seq_len < 1) {
        return log_fail(gguf_error, "cohere: decoder hparams must be positive");
    }
    if (d.hidden_size % d.n_heads != 0) {
        return log_fail(gguf_error, "cohere: decoder hidden (%d) not divisible by n_heads (%d)",
                        d.hidden_size, d.n_heads);
    }
    // silu and swish are two names of the same function, so there are two behaviours here, and
    // decoder_of tells them apart with uses_relu.
    if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish") {
        return log_fail(
            gguf_error,
            "cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
            d.activation.c_str());
    }
    if (f.num_mels < 1 || f.sample_rate < 1 || f.n_fft < 1 || f.win_length < 1 || f.hop_length < 1) {
        return log_fail(gguf_error, "cohere: frontend dimensions must be positive");
    }
    // The window is applied inside one FFT frame, so it may be shorter, such as 400 in 512, but
    // not longer.
    if (f.win_length > f.n_fft) {
        return log_fail(gguf_error, "cohere: frontend win_length (%d) > n_fft (%d)", f.win_length, f.n_fft);
    }
    // The condition is written as a negated "valid" test so that NaN is refused too: a comparison
    // with NaN is false. An empty band, with f_max equal to f_min, fails as well.
    if (!(f.f_min >= 0.0f && f.f_max > f.f_min)) {
        return log_fail(gguf_error, "cohere: frontend mel band invalid: f_min=%f f_max=%f",
                        static_cast<double>(f.f_min), static_cast<double>(f.f_max));
    }
    if (f.type != "mel") {
        return log_fail(gguf_error, "cohere: unsupported frontend type \"%s\" (only \"mel\")",
                        f.type.c_str());
    }
    if (f.window != "hann") {
        return log_fail(gguf_error,
                        "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                        f.window.c_str());
    }
    if (f.normalize != "per_feature") {
        return log_fail(gguf_error,
                        "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                        f.normalize.c_str());
    }
    // n & (n - 1) clears the lowest set bit, which leaves 0 only for a power of two: 512 & 511 is
    // 0, 400 & 399 is 384. Zero would pass as well, but the positivity check above has already
    // refused it.
    if ((f.n_fft & (f.n_fft - 1)) != 0) {
        return log_fail(gguf_error, "cohere: frontend n_fft (%d) must be a power of 2", f.n_fft);
    }
    if (f.pad_mode != "reflect" && f.pad_mode != "constant") {
        return log_fail(gguf_error,
                        "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are "
                        "implemented)",
                        f.pad_mode.c_str());
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// A null context gives INVALID_ARGUMENT, which keeps a caller's mistake apart from a bad file.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, hparams_tag);
    read_keys(hp, kv);
    // Validation must not run after a failed read: a field that was not read would be reported as
    // a wrong value and hide the real cause.
    if (!kv.ok()) {
        return kv.status();
    }
    return validate(hp);
}

} // namespace murmex::cohere
