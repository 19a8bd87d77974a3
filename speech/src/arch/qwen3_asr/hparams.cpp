/*
 * Reads the model's parameters from the GGUF key-value metadata and refuses sets that the encoder
 * and decoder graphs cannot run. Control goes from read_hparams through read_keys, where one
 * KvReader gathers the outcome of the whole chain, then the three optional counts, and last
 * validate, which compares fields with each other and so needs them filled. The reader's bounds
 * cover single values, while validate covers positivity and the relations between values.
 * max_audio_ms stands apart and works on plain numbers, so it does its own range and overflow
 * checks.
 */
#include "arch/qwen3_asr/hparams.h"

#include "arch/qwen3_asr/log_fail.h"
#include "core/kv_count.h"
#include "core/kv_readers.h"

#include <limits>
#include <string>
#include <utility>

namespace murmex::qwen3_asr {
namespace {

constexpr const char * hparams_tag = "qwen3_asr";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Zero is inside this bound, so a count of 0 gets past the reader; validate must refuse it
// wherever a later division or shape needs at least 1.
constexpr KvBound count = between(0, max_count);

// Failures are not tested here: the reader keeps its status across the calls and read_hparams asks
// for it once at the end. The _or readers carry a fallback value, so a new key that older model
// files may lack belongs with them.
void read_keys(QwenAsrHParams & hp, KvReader & kv) {
    const char * e = "stt.qwen3_asr.encoder.";
    const char * d = "stt.qwen3_asr.decoder.";
    // Returns a temporary string whose c_str() is handed straight to the reader. The temporaries
    // live until the semicolon that ends the whole chain, so the pointers stay valid for each call
    // in it.
    const auto key = [](const char * prefix, const char * name) { return std::string(prefix) + name; };
    kv.u32(key(e, "n_layers").c_str(), hp.enc_n_layers, count)
        .u32(key(e, "d_model").c_str(), hp.enc_d_model, count)
        .u32(key(e, "n_heads").c_str(), hp.enc_n_heads, count)
        .u32(key(e, "ffn_dim").c_str(), hp.enc_ffn_dim, count)
        .u32(key(e, "num_mel_bins").c_str(), hp.enc_num_mel_bins, count)
        .u32(key(e, "downsample_hidden").c_str(), hp.enc_downsample_hidden, count)
        .u32(key(e, "output_dim").c_str(), hp.enc_output_dim, count)
        .u32(key(e, "max_source_positions").c_str(), hp.enc_max_source_positions, count)
        .u32(key(e, "n_window").c_str(), hp.enc_n_window, count)
        .u32(key(e, "n_window_infer").c_str(), hp.enc_n_window_infer, count)
        .u32(key(e, "conv_chunksize").c_str(), hp.enc_conv_chunksize, count)
        .str(key(e, "activation").c_str(), hp.enc_activation)
        .u32(key(d, "n_layers").c_str(), hp.dec_n_layers, count)
        .u32(key(d, "hidden_size").c_str(), hp.dec_hidden, count)
        .u32(key(d, "intermediate_size").c_str(), hp.dec_intermediate, count)
        .u32(key(d, "n_heads").c_str(), hp.dec_n_heads, count)
        .u32(key(d, "n_kv_heads").c_str(), hp.dec_n_kv_heads, count)
        .u32(key(d, "head_dim").c_str(), hp.dec_head_dim, count)
        .str(key(d, "hidden_act").c_str(), hp.dec_hidden_act)
        .f32(key(d, "rms_norm_eps").c_str(), hp.dec_rms_norm_eps, norm_epsilon)
        .f32(key(d, "rope_theta").c_str(), hp.dec_rope_theta)
        .u32(key(d, "rope_mrope_section_t").c_str(), hp.dec_mrope_section_t, count)
        .u32(key(d, "rope_mrope_section_h").c_str(), hp.dec_mrope_section_h, count)
        .u32(key(d, "rope_mrope_section_w").c_str(), hp.dec_mrope_section_w, count)
        .bool_or(key(d, "rope_mrope_interleaved").c_str(), true, hp.dec_rope_mrope_interleaved)
        .u32(key(d, "max_position_embeddings").c_str(), hp.dec_max_positions, count)
        .bool_or(key(d, "tie_word_embeddings").c_str(), true, hp.dec_tie_word_embeddings)
        .u32(key(d, "vocab_size").c_str(), hp.vocab_size, count)
        .u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id, count)
        .u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id, count)
        .u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id, count)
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

// Takes hp after all keys are read and stops at the first failed rule. The order matters: the
// positivity checks come before the remainder operations, which would otherwise divide by zero.
murmex_status validate(const QwenAsrHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1) {
        return log_fail(gguf_error, "qwen3_asr: encoder hparams must be positive");
    }
    // The heads split d_model evenly: 1024 over 16 heads gives 64 each, while 1000 over 16 leaves
    // a remainder of 8 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(gguf_error, "qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.enc_d_model, hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1) {
        return log_fail(gguf_error, "qwen3_asr: decoder hparams must be positive");
    }
    // Each key/value head serves the same number of query heads, for example 16 over 8 makes
    // groups of 2. The width of a head is its own key, head_dim, so hidden_size is not tested
    // against n_heads.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return log_fail(gguf_error, "qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)",
                        hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // Both spellings name the same activation function, so either one is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return log_fail(gguf_error, "qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                        hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return log_fail(gguf_error, "qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                        hp.enc_activation.c_str());
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    if (!hp.dec_tie_word_embeddings) {
        return log_fail(gguf_error,
                        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port "
                        "(graph assumes tied lm_head)");
    }
    // The sum cannot overflow int32, because the reader caps each section at 2^24 and three of
    // them reach at most 50331648. Rotary embedding turns pairs of values, hence half of head_dim:
    // with head_dim 128, sections of 24, 20 and 20 add up to 64 and pass.
    const int32_t sections = hp.dec_mrope_section_t + hp.dec_mrope_section_h + hp.dec_mrope_section_w;
    if (sections != hp.dec_head_dim / 2) {
        return log_fail(
            gguf_error,
            "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction "
            "no longer valid",
            sections, hp.dec_head_dim / 2);
    }
    if (!hp.dec_rope_mrope_interleaved) {
        return log_fail(gguf_error,
                        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder "
                        "graph assumes the interleaved MRoPE layout");
    }
    // Encoder output vectors take the place of token embeddings in the decoder input, so both must
    // have the same width.
    if (hp.enc_output_dim != hp.dec_hidden) {
        return log_fail(
            gguf_error,
            "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
            hp.enc_output_dim, hp.dec_hidden);
    }
    // The chunk buffer is sized by the front end's bands and the encoder input by the encoder's.
    if (hp.num_mels != hp.enc_num_mel_bins) {
        return log_fail(gguf_error, "qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                        hp.num_mels, hp.enc_num_mel_bins);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_hparams(const gguf_context * gguf, QwenAsrHParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, hparams_tag);
    read_keys(hp, kv);
    // Must come before validate, which would otherwise judge fields that a failed read left at
    // their defaults and report the wrong cause.
    if (!kv.ok()) {
        return kv.status();
    }
    // The slots point into hp, so writing through them fills the struct although the pair is bound
    // as const. The three pairs must deduce to the same type for the braced list to compile, so a
    // slot of another type needs its own call.
    for (const auto & [key, slot] : {std::pair{"stt.frontend.chunk_length", &hp.chunk_length},
                                     std::pair{"stt.frontend.n_samples", &hp.n_samples},
                                     std::pair{"stt.frontend.nb_max_frames", &hp.nb_max_frames}}) {
        if (const murmex_status s = kv_optional_count(gguf, key, max_count, hparams_tag, *slot);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    return validate(hp);
}

// Multiplies before dividing to keep precision. With a context of 65536, hop 160 and rate 16000,
// 65232 positions of 80 ms each give 5218560 ms. The 8000 is the same 8 x 1000 that load_into uses
// for ms_per_audio_token, so the two must change together.
int64_t max_audio_ms(int64_t context, int64_t hop, int64_t sample_rate) {
    if (context < 305 || hop < 1 || sample_rate < 1) {
        return 0;
    }
    uint64_t product = 0;
    // The casts to unsigned are sound because the check above has ruled out negative operands and
    // a context below 305.
    if (__builtin_mul_overflow(static_cast<uint64_t>(hop), static_cast<uint64_t>(context - 304), &product) ||
        __builtin_mul_overflow(product, uint64_t{8000}, &product)) {
        return 0;
    }
    // The unsigned product may exceed the int64 range and still be valid, so the range is tested
    // only on the quotient; a result that does not fit gives 0, like the other refusals.
    const uint64_t ms = product / static_cast<uint64_t>(sample_rate);
    return ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(ms);
}

} // namespace murmex::qwen3_asr
