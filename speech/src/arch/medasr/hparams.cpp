// The model file's settings of the MedASR family, their bounds and checks, and the time arithmetic.
#include "arch/medasr/medasr.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <limits>

namespace murmex::medasr {
namespace {

constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model; a file past them is refused before anything is sized by it.
constexpr int64_t max_layers = 1024;
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
constexpr int64_t max_kernel = 1024;
constexpr int64_t max_samples = 1 << 20;
// Stays well inside the float range of about 3.4e38, so a residual weight within it is an ordinary
// finite number.
constexpr KvFloatBound finite = {-1e30, 1e30};
constexpr KvFloatBound hertz = {0.0, 1e6};

// hop × stride^layers × 1000 / rate in 64 bits; 0 on a non-positive factor or an overflow.
int64_t frame_ms(const HParams & hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) {
        return 0;
    }
    // Without usable subsampling settings the factor stays at 4, the reduction of two stride-2
    // convolutions.
    int64_t factor = 4;
    if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
        factor = 1;
        for (int32_t i = 0; i < hp.sub_n_layers; ++i) {
            if (__builtin_mul_overflow(factor, int64_t{hp.sub_stride}, &factor)) {
                return 0;
            }
        }
    }
    int64_t product = 0;
    if (__builtin_mul_overflow(int64_t{hp.hop_length}, factor, &product) ||
        __builtin_mul_overflow(product, int64_t{1000}, &product)) {
        return 0;
    }
    // With hop 160, rate 16000 and two stride-2 layers this is 160 × 4 × 1000 / 16000 = 40 ms.
    // Dividing last rounds down only once; hop / rate in integers would already be 0.
    return product / hp.sample_rate;
}

} // namespace

int64_t ms_per_encoder_frame(const HParams & hp) {
    return frame_ms(hp);
}

// The audio length that uses up the rotary positions: at 40 ms per frame, 512 positions cover
// 20480 ms. The result is 0 when the frame time or the position count is not positive, or when the
// product overflows. read_hparams accepts a position count of 0, so callers can meet that case.
int64_t max_audio_ms(const HParams & hp) {
    const int64_t per_frame = frame_ms(hp);
    int64_t total = 0;
    if (per_frame <= 0 || hp.max_pos_emb <= 0 ||
        __builtin_mul_overflow(per_frame, int64_t{hp.max_pos_emb}, &total)) {
        return 0;
    }
    return total;
}

// Reads the encoder, CTC and front-end settings in that order and checks how they fit together, so
// later code can divide by and size things from them. A failure returns at once and leaves hp
// partly filled, so its contents count only after an OK status.
murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader enc(ctx, family_name, "stt.medasr.encoder.");
    // The head count is checked with the invariant below, so zero reaches its own message.
    enc.u32("n_layers", hp.n_layers, between(1, max_layers))
        .u32("hidden", hp.hidden, between(1, max_width))
        .u32("n_heads", hp.n_heads, between(0, max_width))
        .u32("n_kv_heads", hp.n_kv_heads, {})
        .u32("head_dim", hp.head_dim, {})
        .u32("intermediate", hp.intermediate, between(1, max_width))
        .str("hidden_act", hp.hidden_act)
        .u32("conv_kernel", hp.conv_kernel, between(1, max_kernel))
        .f32("conv_residual_w0", hp.conv_residual_w0, finite)
        .f32("conv_residual_w1", hp.conv_residual_w1, finite)
        .f32("ff_residual_w0", hp.ff_residual_w0, finite)
        .f32("ff_residual_w1", hp.ff_residual_w1, finite)
        .f32("layer_norm_eps", hp.layer_norm_eps, norm_epsilon)
        .u32("max_pos_emb", hp.max_pos_emb, at_least(0))
        .f32("batch_norm_momentum", hp.batch_norm_momentum)
        .f32("rope_theta", hp.rope_theta, {1.0, 1e12})
        .str("rope_type", hp.rope_type)
        .u32("num_mel_bins", hp.num_mel_bins, between(1, max_width))
        .u32("sub_kernel", hp.sub_kernel, between(1, max_kernel))
        .u32("sub_stride", hp.sub_stride, at_least(0))
        .u32("sub_channels", hp.sub_channels, between(1, max_width))
        .u32("sub_n_layers", hp.sub_n_layers, at_least(0));
    // The chained reads are checked once here, before any of the values is used as a divisor or
    // compared.
    if (!enc.ok()) {
        return enc.status();
    }
    // The test for a head count below 1 must come first, since it short-circuits the remainder and
    // so prevents a division by zero.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
        log(MURMEX_LOG_ERROR, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
            hp.n_heads);
        return gguf_error;
    }
    // Rotary positions turn pairs of channels, so each head must be an even width.
    if ((hp.hidden / hp.n_heads) % 2 != 0) {
        log(MURMEX_LOG_ERROR, "medasr: head width %d is odd (hidden=%d, n_heads=%d); rotary positions need pairs",
            hp.hidden / hp.n_heads, hp.hidden, hp.n_heads);
        return gguf_error;
    }
    // subsample loops over exactly two kernels and encoder_frames applies the formula exactly
    // twice, so another layer count would give a wrong graph and wrong frame counts.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        log(MURMEX_LOG_ERROR,
            "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
            "implemented",
            hp.sub_n_layers, hp.sub_stride);
        return gguf_error;
    }
    // self_attention passes no frequency factors and a frequency scale of 1 to ggml_rope_ext, so
    // only the plain rotation can be computed.
    if (hp.rope_type != "default") {
        log(MURMEX_LOG_ERROR, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
        return gguf_error;
    }

    KvReader ctc(ctx, family_name, "stt.medasr.ctc.");
    ctc.u32("vocab_size", hp.vocab_size, between(1, max_vocab));
    // The vocabulary size must be known to be good before it serves as the upper bound of
    // blank_id. A blank outside the head's classes could never win a frame in greedy_ctc.
    if (!ctc.ok()) {
        return ctc.status();
    }
    ctc.u32("blank_id", hp.blank_id, below(hp.vocab_size));
    KvReader fe(ctx, family_name, "stt.frontend.");
    // The lower bound of 1 on sample_rate and hop_length keeps frame_ms clear of its zero case for
    // these two factors.
    fe.str("type", hp.frontend_type)
        .u32("sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("num_mels", hp.num_mels, between(1, max_width))
        .u32("n_fft", hp.n_fft, between(1, max_samples))
        .u32("win_length", hp.win_length, between(1, max_samples))
        .u32("hop_length", hp.hop_length, between(1, max_samples))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .str("pad_mode", hp.pad_mode)
        .str("mel_norm", hp.mel_norm)
        .f32("log_clamp_min", hp.log_clamp_min, {-1.0, 1.0})
        .f32("mel_lower_hz", hp.mel_lower_hz, hertz)
        .f32("mel_upper_hz", hp.mel_upper_hz, hertz);
    // Covers the blank_id read as well, whose result has not been looked at until now.
    if (!ctc.ok() || !fe.ok()) {
        return gguf_error;
    }
    // The first dense layer takes the front end's bands; a mismatch would fail every run.
    if (hp.num_mel_bins != hp.num_mels) {
        log(MURMEX_LOG_ERROR, "medasr: stt.medasr.encoder.num_mel_bins %d != stt.frontend.num_mels %d",
            hp.num_mel_bins, hp.num_mels);
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

// Padding, normalisation, pre-emphasis and the window name are fixed values here, not copies of
// the strings in hp. The numeric settings come from hp. Both vectors are taken by value and moved
// on, so a caller that moves them in pays for no copy.
FrontendConfig frontend_config(const HParams & hp, std::vector<float> window, std::vector<float> filterbank) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.window_values = std::move(window);
    c.mel_filterbank = std::move(filterbank);
    return c;
}

} // namespace murmex::medasr
