/*
 * Turns the model file's metadata into checked parameters and derives the audio window arithmetic
 * from them. read_hparams reads the required keys, then three optional window keys, and validates
 * last, because the window check depends on both groups. The geometry functions keep no state and
 * work from the parameters alone, falling back to other fields where an optional key is unset and
 * giving 0 where no answer exists. The encoder graph's reshapes rely on the divisibility checked
 * here, so loosening a check means revisiting the graph code.
 */
#include "arch/voxtral/hparams.h"

#include "arch/voxtral/log_fail.h"
#include "core/kv_count.h"
#include "core/kv_readers.h"

#include <utility>

#include <limits>

namespace murmex::voxtral {
namespace {

constexpr const char * hparams_tag = "voxtral";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Every integer key is a count or an id; the bound keeps products of two of them far inside 64 bits.
// The lower bound 0 leaves the positivity checks below to name the fault.
constexpr KvBound count = between(0, count_limit);

// No single read is tested here: failures are kept in kv, and read_hparams asks for them once the
// chain is done. The calls ending in _or supply a default for an absent key; the others require
// theirs.
void read_keys(HParams & hp, KvReader & kv) {
    kv.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers, count)
        .u32("stt.voxtral.encoder.d_model", hp.enc_d_model, count)
        .u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads, count)
        .u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim, count)
        .u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim, count)
        .u32("stt.voxtral.encoder.num_mel_bins", hp.num_mel_bins, count)
        .u32("stt.voxtral.encoder.max_source_positions", hp.max_source_positions, count)
        .str("stt.voxtral.encoder.activation", hp.enc_activation)
        .u32("stt.voxtral.projector.downsample_factor", hp.downsample_factor, count)
        .u32("stt.voxtral.projector.input_dim", hp.proj_input_dim, count)
        .str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act)
        .u32("stt.voxtral.decoder.n_layers", hp.dec_n_layers, count)
        .u32("stt.voxtral.decoder.hidden_size", hp.hidden_size, count)
        .u32("stt.voxtral.decoder.intermediate_size", hp.intermediate_size, count)
        .u32("stt.voxtral.decoder.n_heads", hp.n_heads, count)
        .u32("stt.voxtral.decoder.n_kv_heads", hp.n_kv_heads, count)
        .u32("stt.voxtral.decoder.head_dim", hp.head_dim, count)
        .str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.voxtral.decoder.rms_norm_eps", hp.rms_norm_eps, norm_epsilon)
        .f32("stt.voxtral.decoder.rope_theta", hp.rope_theta)
        .u32("stt.voxtral.decoder.max_position_embeddings", hp.max_position_embeddings, count)
        .bool_or("stt.voxtral.decoder.tie_word_embeddings", false, hp.tie_word_embeddings)
        .u32("stt.voxtral.decoder.vocab_size", hp.vocab_size, count)
        .u32("stt.voxtral.audio_token_id", hp.audio_token_id, count)
        .str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.num_mels", hp.num_mels, count)
        .u32("stt.frontend.sample_rate", hp.sample_rate, count)
        .u32("stt.frontend.n_fft", hp.n_fft, count)
        .u32("stt.frontend.win_length", hp.win_length, count)
        .u32("stt.frontend.hop_length", hp.hop_length, count)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .f32("stt.frontend.dither", hp.dither)
        .f32("stt.frontend.pre_emphasis", hp.pre_emphasis)
        .f32("stt.frontend.f_min", hp.f_min)
        .f32("stt.frontend.f_max", hp.f_max)
        .str_or("stt.frontend.pad_mode", "reflect", hp.pad_mode)
        .str_or("stt.frontend.mel_norm", "slaney", hp.mel_norm)
        .bool_or("stt.frontend.center", true, hp.center);
}

// Returns at the first fault. The order matters: each positivity check comes before the divisions
// that use its values, as the key bound lets 0 through and a remainder by 0 is undefined.
murmex_status validate(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1 || hp.max_source_positions < 1) {
        return log_fail(gguf_error, "voxtral: encoder hparams must be positive");
    }
    const auto d_model = static_cast<uint32_t>(hp.enc_d_model);
    const auto enc_heads = static_cast<uint32_t>(hp.enc_n_heads);
    if (d_model % enc_heads != 0) {
        return log_fail(gguf_error, "voxtral: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.enc_d_model, hp.enc_n_heads);
    }
    const auto quotient = static_cast<int32_t>(d_model / enc_heads);
    // The file states the head width although it follows from the other two, so a contradiction is
    // caught here: a width of 1280 with 20 heads must say 64.
    if (hp.enc_head_dim != quotient) {
        return log_fail(gguf_error, "voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                        quotient);
    }
    if (hp.downsample_factor < 1 || hp.proj_input_dim < 1) {
        return log_fail(gguf_error, "voxtral: projector hparams must be positive");
    }
    // Widened before multiplying: two counts of up to 2^24 can give 2^48, which 32 bits cannot
    // hold.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return log_fail(gguf_error, "voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                        hp.proj_input_dim, static_cast<long long>(stacked));
    }
    // The projector joins whole groups of frames. 1500 positions divide by 4 into 375 tokens; by 8
    // they would leave 4 frames over, and the reshape would not match.
    if (static_cast<uint32_t>(hp.max_source_positions) % static_cast<uint32_t>(hp.downsample_factor) != 0) {
        return log_fail(gguf_error, "voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                        hp.max_source_positions, hp.downsample_factor);
    }
    if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1) {
        return log_fail(gguf_error, "voxtral: decoder hparams must be positive");
    }
    // Each key/value head serves an equal group of query heads, for example 32 over 8 makes groups
    // of 4.
    if (static_cast<uint32_t>(hp.n_heads) % static_cast<uint32_t>(hp.n_kv_heads) != 0) {
        return log_fail(gguf_error, "voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads,
                        hp.n_kv_heads);
    }
    // Two names for the same function, so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return log_fail(gguf_error, "voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                        hp.dec_hidden_act.c_str());
    }
    // The encoder graph always applies gelu_erf, whatever this string says. Another activation
    // would run without an error and give wrong output, so it is refused by name.
    if (hp.enc_activation != "gelu") {
        return log_fail(gguf_error, "voxtral: unsupported encoder activation \"%s\" (only gelu)",
                        hp.enc_activation.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return log_fail(gguf_error, "voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                        hp.proj_hidden_act.c_str());
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // A run divides the audio by the window; a zero window (a zero sample rate among the ways to get one)
    // has no windows to cut.
    if (window_samples(hp) < 1) {
        return log_fail(gguf_error,
                        "voxtral: audio window has no samples (n_samples %d, chunk_length %d, "
                        "sample_rate %d)",
                        hp.n_samples, hp.chunk_length, hp.sample_rate);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// On any status but OK, hp may be partly filled and must not be used.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, hparams_tag);
    read_keys(hp, kv);
    // Stops before the optional keys, so the first fault among the required ones is the one
    // reported.
    if (!kv.ok()) {
        return kv.status();
    }
    // Each slot points into hp, so writing through it fills the field. A field left below 1 counts
    // as unset, and the geometry functions then derive the value another way.
    for (const auto & [key, slot] : {std::pair{"stt.frontend.chunk_length", &hp.chunk_length},
                                     std::pair{"stt.frontend.n_samples", &hp.n_samples},
                                     std::pair{"stt.frontend.nb_max_frames", &hp.nb_max_frames}}) {
        if (const murmex_status s = kv_optional_count(gguf, key, count_limit, hparams_tag, *slot);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    return validate(hp);
}

// An explicit sample count wins, then the chunk length in seconds, then 30 seconds. At 16000 Hz
// the last gives 480000 samples. A sample rate of 0 gives 0 unless n_samples is set.
int64_t window_samples(const HParams & hp) {
    if (hp.n_samples >= 1) {
        return hp.n_samples;
    }
    return int64_t{hp.chunk_length >= 1 ? hp.chunk_length : 30} * hp.sample_rate;
}

// An explicit frame count wins; otherwise the window is divided by the hop and rounded down,
// 480000 / 160 giving 3000. Without a hop the answer is 0, which encode_audio refuses.
int64_t frames_per_window(const HParams & hp) {
    if (hp.nb_max_frames >= 1) {
        return hp.nb_max_frames;
    }
    return hp.hop_length > 0 ? window_samples(hp) / hp.hop_length : 0;
}

// Can be called on unvalidated parameters, where the guard avoids a division by 0. With 1500
// positions and a factor of 4 it gives 375.
int64_t tokens_per_window(const HParams & hp) {
    if (hp.max_source_positions < 1 || hp.downsample_factor < 1) {
        return 0;
    }
    return hp.max_source_positions / hp.downsample_factor;
}

int64_t window_count(const HParams & hp, int64_t n_samples) {
    const int64_t window = window_samples(hp);
    if (window < 1) {
        return 0;
    }
    // Rounds up without adding the window to n_samples, a sum that could overflow. With a window
    // of 480000, 480000 samples give 1 and 480001 give 2; no samples still give 1.
    return n_samples <= 0 ? 1 : (n_samples - 1) / window + 1;
}

// Scales one window's duration by the tokens left after the reserve over the tokens per window.
// With 3000 frames, a hop of 160, 16000 Hz, 375 tokens and 131072 positions: 30000 ms * 130608 /
// 375 = 10448640 ms.
int64_t compute_max_audio_ms(const HParams & hp) {
    constexpr int64_t reserve = 464;
    // Ensures that both divisors are at least 1 and that at least one token is left after the
    // reserve. nb_max_frames has to be set here, with no fallback as in frames_per_window, so a
    // file without it gets 0, meaning unknown.
    if (hp.max_source_positions < 1 || hp.downsample_factor < 1 ||
        hp.downsample_factor > hp.max_source_positions || hp.nb_max_frames < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1 || hp.max_position_embeddings < reserve + 1) {
        return 0;
    }
    uint64_t window_ms = 0;
    // The builtin reports overflow as true and stores the wrapped product, so each result is used
    // only after its check.
    if (__builtin_mul_overflow(static_cast<uint64_t>(hp.nb_max_frames), static_cast<uint64_t>(hp.hop_length),
                               &window_ms) ||
        __builtin_mul_overflow(window_ms, uint64_t{1000}, &window_ms)) {
        return 0;
    }
    window_ms /= static_cast<uint64_t>(hp.sample_rate);
    const auto tokens = static_cast<uint64_t>(hp.max_source_positions / hp.downsample_factor);
    uint64_t total = 0;
    // Multiplies before dividing by the tokens, so the fraction of a millisecond per token is not
    // lost and then magnified by the token count.
    if (__builtin_mul_overflow(window_ms, static_cast<uint64_t>(hp.max_position_embeddings - reserve),
                               &total)) {
        return 0;
    }
    total /= tokens;
    // The sum is done in unsigned 64 bits, whose upper half does not fit the signed return type.
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return 0;
    }
    return static_cast<int64_t>(total);
}

} // namespace murmex::voxtral
