/*
 * Turns the key-value section of a GGUF file into an HParams from which the rest of the load sizes
 * its tensors and tables. read_hparams drives it in a fixed order: the model keys, the optional
 * pad id, the front-end keys, then validate over the filled struct. The readers bound single
 * values, while validate holds the relations between them, so a value that was read is not ready
 * for use until validate has returned OK. On failure hp may be left partly filled. The
 * tokenizer-derived fields bos_id, eos_id and n_pieces are not touched here.
 */
#include "arch/voxtral_realtime/hparams.h"

#include "arch/voxtral_realtime/log_fail.h"
#include "core/kv_readers.h"

namespace murmex::voxtral_realtime {
namespace {

constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Lower bound 0: the positivity checks below name the fault.
constexpr KvBound count = between(0, count_limit);

// The chain is not checked link by link: read_hparams asks kv.ok() once after it, so nothing may
// use hp before that. Counts go through the bound 0 to 16777216, so they fit the int32_t fields
// and are not negative. tie_word_embeddings is the one key here with a default.
void read_keys(HParams & hp, KvReader & kv) {
    kv.u32("stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers, count)
        .u32("stt.voxtral_realtime.encoder.d_model", hp.enc_d_model, count)
        .u32("stt.voxtral_realtime.encoder.n_heads", hp.enc_n_heads, count)
        .u32("stt.voxtral_realtime.encoder.n_kv_heads", hp.enc_n_kv_heads, count)
        .u32("stt.voxtral_realtime.encoder.head_dim", hp.enc_head_dim, count)
        .u32("stt.voxtral_realtime.encoder.ffn_dim", hp.enc_ffn_dim, count)
        .u32("stt.voxtral_realtime.encoder.num_mel_bins", hp.num_mel_bins, count)
        .u32("stt.voxtral_realtime.encoder.max_position_embeddings", hp.enc_max_position_embeddings, count)
        .u32("stt.voxtral_realtime.encoder.sliding_window", hp.enc_sliding_window, count)
        .f32("stt.voxtral_realtime.encoder.rope_theta", hp.enc_rope_theta)
        .f32("stt.voxtral_realtime.encoder.rms_norm_eps", hp.enc_rms_norm_eps, norm_epsilon)
        .str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_hidden_act)
        .u32("stt.voxtral_realtime.projector.downsample_factor", hp.downsample_factor, count)
        .u32("stt.voxtral_realtime.projector.input_dim", hp.proj_input_dim, count)
        .str("stt.voxtral_realtime.projector.hidden_act", hp.proj_hidden_act)
        .u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.audio_length_per_tok, count)
        .u32("stt.voxtral_realtime.decoder.n_layers", hp.dec_n_layers, count)
        .u32("stt.voxtral_realtime.decoder.hidden_size", hp.hidden_size, count)
        .u32("stt.voxtral_realtime.decoder.intermediate_size", hp.intermediate_size, count)
        .u32("stt.voxtral_realtime.decoder.n_heads", hp.n_heads, count)
        .u32("stt.voxtral_realtime.decoder.n_kv_heads", hp.n_kv_heads, count)
        .u32("stt.voxtral_realtime.decoder.head_dim", hp.head_dim, count)
        .str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.voxtral_realtime.decoder.rms_norm_eps", hp.rms_norm_eps, norm_epsilon)
        .f32("stt.voxtral_realtime.decoder.rope_theta", hp.rope_theta)
        .u32("stt.voxtral_realtime.decoder.sliding_window", hp.sliding_window, count)
        .u32("stt.voxtral_realtime.decoder.max_position_embeddings", hp.max_position_embeddings, count)
        .bool_or("stt.voxtral_realtime.decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .u32("stt.voxtral_realtime.decoder.vocab_size", hp.vocab_size, count)
        .u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_num_delay_tokens, count)
        .f32("stt.voxtral_realtime.time.embed_theta", hp.time_embed_theta)
        .u32("stt.voxtral_realtime.time.embed_dim", hp.time_embed_dim, count)
        .u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden, count);
}

// Uses the same reader as read_keys, with a second kv.ok() after it in read_hparams. The keys read
// through the _or forms carry their own defaults: reflect padding, the slaney mel norm and a
// centred window.
void read_frontend_keys(HParams & hp, KvReader & kv) {
    kv.str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.num_mels", hp.num_mels, count)
        .u32("stt.frontend.sample_rate", hp.sample_rate, count)
        .u32("stt.frontend.n_fft", hp.n_fft, count)
        .u32("stt.frontend.win_length", hp.win_length, count)
        .u32("stt.frontend.hop_length", hp.hop_length, count)
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .f32("stt.frontend.global_log_mel_max", hp.global_log_mel_max)
        .f32("stt.frontend.dither", hp.dither)
        .f32("stt.frontend.pre_emphasis", hp.pre_emphasis)
        .f32("stt.frontend.f_min", hp.f_min)
        .f32("stt.frontend.f_max", hp.f_max)
        .str_or("stt.frontend.pad_mode", "reflect", hp.pad_mode)
        .str_or("stt.frontend.mel_norm", "slaney", hp.mel_norm)
        .bool_or("stt.frontend.center", true, hp.center);
}

// The pad id is optional with its own message for a wrong type.
murmex_status read_pad_id(const gguf_context * gguf, HParams & hp) {
    uint32_t value = 0;
    // The result has three outcomes: 2 is a key of the wrong type, 1 is a value that was read, and
    // anything else leaves the default of 32 from HParams in place.
    const int found = kv_try_u32(gguf, "stt.voxtral_realtime.streaming_pad_token_id", value);
    if (found == 2) {
        return log_fail(gguf_error, "voxtral_realtime: streaming_pad_token_id wrong type");
    }
    if (found == 1) {
        // Checked while still unsigned, because the cast below would turn a value such as
        // 4294967295 into -1.
        if (value > count_limit) {
            return log_fail(gguf_error, "voxtral_realtime: streaming_pad_token_id %u is above %lld", value,
                            static_cast<long long>(count_limit));
        }
        hp.streaming_pad_token_id = static_cast<int32_t>(value);
    }
    return MURMEX_STATUS_OK;
}

// Both spellings name the same activation function, so a file may use either.
bool silu(const std::string & act) {
    return act == "silu" || act == "swish";
}

// Stops at the first broken rule, and the order matters: the decoder head counts are known to be
// at least 1 before the modulo further down divides by n_kv_heads.
murmex_status validate(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 || hp.enc_sliding_window < 1) {
        return log_fail(gguf_error, "voxtral_realtime: encoder hparams must be positive");
    }
    // This also makes n_kv_heads positive, since n_heads has passed the check above. bind_tensors
    // relies on the equality: it gives the encoder's query, key and value weights the same width.
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return log_fail(gguf_error, "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // The projector takes downsample_factor encoder frames side by side, so a width of 1280 and a
    // factor of 4 need an input of 5120. Widened first, because two counts at the limit of 2^24
    // multiply to 2^48. A factor of 0 with an input_dim of 0 passes here and is stopped by the
    // last check.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return log_fail(gguf_error, "voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                        hp.proj_input_dim, static_cast<long long>(stacked));
    }
    if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1) {
        return log_fail(gguf_error, "voxtral_realtime: decoder hparams must be positive");
    }
    // Rotary positions turn pairs of channels.
    if (hp.enc_head_dim % 2 != 0 || hp.head_dim % 2 != 0) {
        return log_fail(gguf_error, "voxtral_realtime: head widths must be even (encoder %d, decoder %d)",
                        hp.enc_head_dim, hp.head_dim);
    }
    // Each key/value head serves a whole number of query heads: 32 heads over 8 key/value heads
    // gives groups of 4, while 32 over 6 leaves a remainder and is refused.
    if (hp.n_heads % hp.n_kv_heads != 0) {
        return log_fail(gguf_error, "voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads,
                        hp.n_kv_heads);
    }
    // bind_tensors binds no separate output matrix, so a file whose head differs from the token
    // embedding cannot be represented.
    if (!hp.tie_word_embeddings) {
        return log_fail(gguf_error, "voxtral_realtime: decoder expects tied lm_head");
    }
    if (!silu(hp.dec_hidden_act)) {
        return log_fail(gguf_error, "voxtral_realtime: unsupported decoder hidden_act \"%s\"",
                        hp.dec_hidden_act.c_str());
    }
    if (!silu(hp.enc_hidden_act)) {
        return log_fail(gguf_error, "voxtral_realtime: unsupported encoder hidden_act \"%s\"",
                        hp.enc_hidden_act.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return log_fail(gguf_error, "voxtral_realtime: unsupported projector hidden_act \"%s\"",
                        hp.proj_hidden_act.c_str());
    }
    // The first time-conditioning matrix of a decoder layer is bound with hidden_size as its input
    // width, so the delay embedding must have exactly that many values.
    if (hp.time_embed_dim != hp.hidden_size) {
        return log_fail(gguf_error, "voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                        hp.hidden_size);
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "voxtral_realtime: unsupported frontend type \"%s\"",
                        hp.frontend_type.c_str());
    }
    // Divisors of the audio geometry and the sizes of the time conditioning and the decoder ring: a zero
    // would divide by zero or open no cache slot.
    if (hp.downsample_factor < 1 || hp.audio_length_per_tok < 1 || hp.hop_length < 1 || hp.ada_hidden < 1 ||
        hp.sliding_window < 1) {
        return log_fail(gguf_error,
                        "voxtral_realtime: downsample_factor (%d), audio_length_per_tok (%d), hop_length (%d), "
                        "ada_hidden (%d) and decoder sliding_window (%d) must be at least 1",
                        hp.downsample_factor, hp.audio_length_per_tok, hp.hop_length, hp.ada_hidden,
                        hp.sliding_window);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The reader's status is checked after each group, so validate sees values that were really read
// and not the zeros HParams starts with. The caller must still compare the vocabulary size with
// the tokenizer, which this function never sees.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, "voxtral_realtime");
    read_keys(hp, kv);
    if (!kv.ok()) {
        return kv.status();
    }
    // Kept outside the reader's chain because this key may be absent, and its messages are logged
    // by read_pad_id itself.
    if (const murmex_status s = read_pad_id(gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    read_frontend_keys(hp, kv);
    if (!kv.ok()) {
        return kv.status();
    }
    return validate(hp);
}

} // namespace murmex::voxtral_realtime
