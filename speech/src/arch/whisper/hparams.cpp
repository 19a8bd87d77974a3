/*
 * Reads a Whisper model's dimensions, token ids, frontend settings and capabilities from GGUF
 * metadata and refuses values outside what it supports. read_hparams drives the work: read_keys
 * fills the struct key by key, check tests the values alone and against each other, and the two
 * layer counts then go through check_layer_count. check_geometry closes check but is also callable
 * alone, because the single-file loader fills the same struct without any GGUF keys. The optional
 * readers treat a missing key as success and a wrongly typed one as an error.
 */
#include "arch/whisper/whisper.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <limits>

namespace murmex::whisper {
namespace {

const char * const tag = family_name;

// Logs the reason and refuses the file; a macro so the format is checked against its arguments.
#define REFUSE(...) (log(MURMEX_LOG_ERROR, __VA_ARGS__), MURMEX_STATUS_GGUF_LOAD_ERROR)

// The file stores unsigned values while HParams keeps signed ones. A value above 2147483647 turns
// negative in the cast, and the sign tests in check then refuse it, so a field read through here
// needs such a test. On failure `out` is left as it was.
murmex_status require_u32(const gguf_context * gguf, const char * key, int32_t & out) {
    uint32_t value = 0;
    const murmex_status status = kv_require_u32(gguf, key, tag, value);
    if (status == MURMEX_STATUS_OK) {
        out = static_cast<int32_t>(value);
    }
    return status;
}

murmex_status read_keys(const gguf_context * g, HParams & hp) {
    murmex_status s = MURMEX_STATUS_OK;
    // Records the status and tells whether to go on. Since the conditions below are chained with
    // ||, reading stops at the first failure and `s` holds exactly that status. Fields after the
    // failing key keep their earlier values.
    const auto ok = [&](murmex_status status) {
        s = status;
        return status == MURMEX_STATUS_OK;
    };
    if (!ok(require_u32(g, "stt.whisper.encoder.n_layers", hp.enc_n_layers)) ||
        !ok(require_u32(g, "stt.whisper.encoder.d_model", hp.enc_d_model)) ||
        !ok(require_u32(g, "stt.whisper.encoder.n_heads", hp.enc_n_heads)) ||
        !ok(require_u32(g, "stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim)) ||
        !ok(require_u32(g, "stt.whisper.encoder.num_mel_bins", hp.num_mel_bins)) ||
        !ok(require_u32(g, "stt.whisper.encoder.max_source_positions", hp.max_source_positions)) ||
        !ok(kv_require_string(g, "stt.whisper.encoder.activation", tag, hp.enc_activation)) ||
        !ok(require_u32(g, "stt.whisper.decoder.n_layers", hp.dec_n_layers)) ||
        !ok(require_u32(g, "stt.whisper.decoder.d_model", hp.dec_d_model)) ||
        !ok(require_u32(g, "stt.whisper.decoder.n_heads", hp.dec_n_heads)) ||
        !ok(require_u32(g, "stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim)) ||
        !ok(require_u32(g, "stt.whisper.decoder.max_target_positions", hp.max_target_positions)) ||
        !ok(require_u32(g, "stt.whisper.decoder.vocab_size", hp.vocab_size)) ||
        !ok(kv_require_string(g, "stt.whisper.decoder.activation", tag, hp.dec_activation)) ||
        !ok(kv_optional_bool(g, "stt.whisper.decoder.tie_word_embeddings", tag, true,
                             hp.tie_word_embeddings)) ||
        !ok(kv_optional_bool(g, "stt.whisper.decoder.scale_embedding", tag, false, hp.scale_embedding)) ||
        !ok(require_u32(g, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id)) ||
        !ok(require_u32(g, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id)) ||
        !ok(read_optional_u32(g, "stt.whisper.sot_token_id", hp.sot_token_id)) ||
        !ok(read_optional_u32(g, "stt.whisper.transcribe_token_id", hp.transcribe_token_id)) ||
        !ok(read_optional_u32(g, "stt.whisper.translate_token_id", hp.translate_token_id)) ||
        !ok(read_optional_u32(g, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id))) {
        return s;
    }
    // A file without its own sot id falls back to the decoder start token. This has to follow the
    // reads above, which supply that token, and precede check_geometry, which does not accept a
    // missing sot id.
    if (hp.sot_token_id < 0) {
        hp.sot_token_id = hp.decoder_start_token_id;
    }
    if (!ok(read_optional_i32_array(g, "stt.whisper.suppress_tokens", hp.suppress_tokens)) ||
        !ok(read_optional_i32_array(g, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens)) ||
        !ok(kv_require_string(g, "stt.frontend.type", tag, hp.fe_type)) ||
        !ok(require_u32(g, "stt.frontend.num_mels", hp.num_mels)) ||
        !ok(require_u32(g, "stt.frontend.sample_rate", hp.sample_rate)) ||
        !ok(require_u32(g, "stt.frontend.n_fft", hp.n_fft)) ||
        !ok(require_u32(g, "stt.frontend.win_length", hp.win_length)) ||
        !ok(require_u32(g, "stt.frontend.hop_length", hp.hop_length)) ||
        !ok(kv_require_string(g, "stt.frontend.window", tag, hp.window)) ||
        !ok(kv_require_string(g, "stt.frontend.normalize", tag, hp.normalize)) ||
        !ok(read_optional_f32(g, "stt.frontend.dither", hp.dither, 0.0f)) ||
        !ok(read_optional_f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis, 0.0f)) ||
        !ok(read_optional_f32(g, "stt.frontend.f_min", hp.f_min, 0.0f)) ||
        !ok(read_optional_f32(g, "stt.frontend.f_max", hp.f_max, 8000.0f)) ||
        !ok(kv_optional_string(g, "stt.frontend.pad_mode", tag, "reflect", hp.pad_mode)) ||
        !ok(kv_optional_bool(g, "stt.frontend.center", tag, true, hp.center)) ||
        !ok(kv_optional_string(g, "stt.frontend.mel_norm", tag, "slaney", hp.mel_norm)) ||
        !ok(read_optional_u32(g, "stt.frontend.chunk_length", hp.chunk_length)) ||
        !ok(read_optional_u32(g, "stt.frontend.n_samples", hp.n_samples)) ||
        !ok(read_optional_u32(g, "stt.frontend.nb_max_frames", hp.nb_max_frames)) ||
        !ok(kv_optional_bool(g, "stt.capability.lang_detect", tag, false, hp.cap_lang_detect)) ||
        !ok(kv_optional_bool(g, "stt.capability.translate", tag, false, hp.cap_translate)) ||
        !ok(kv_optional_bool(g, "stt.capability.timestamps", tag, false, hp.cap_timestamps))) {
        return s;
    }
    return MURMEX_STATUS_OK;
}

// Tests run from cheap sign checks to relations between fields, and the first failure is logged
// and returned. The positive checks come before the remainders, so neither n_heads can be a zero
// divisor.
murmex_status check(const HParams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0) {
        return REFUSE("whisper: encoder hparams must be positive");
    }
    // Each head takes an equal slice of the model width: 512 with 8 heads gives 64 per head, while
    // 512 with 6 heads would leave 2 over and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return REFUSE("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                      hp.enc_n_heads);
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_target_positions <= 0 || hp.vocab_size <= 0) {
        return REFUSE("whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return REFUSE("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                      hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return REFUSE("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                      hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return REFUSE("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                      hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    // The output projection reuses the token embedding, so a file that declares its own has no
    // place to load it. A missing key reads as true and passes.
    if (!hp.tie_word_embeddings) {
        return REFUSE("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate "
                      "lm_head tensor in the catalog)");
    }
    if (hp.scale_embedding) {
        return REFUSE(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does "
            "not apply the sqrt(d_model) embed scale)");
    }
    // These two ids have no fallback. The upper bound against the vocabulary is tested later, in
    // check_geometry.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return REFUSE("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 ||
        hp.hop_length <= 0) {
        return REFUSE("whisper: frontend dimensions must be positive");
    }
    if (hp.win_length != hp.n_fft) {
        return REFUSE("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                      hp.win_length, hp.n_fft);
    }
    // The frontend's mel rows are the encoder's input channels, so the two keys describe one
    // dimension and must agree.
    if (hp.num_mels != hp.num_mel_bins) {
        return REFUSE("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                      hp.num_mel_bins);
    }
    if (hp.fe_type != "mel") {
        return REFUSE("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    }
    // Both names are accepted as the same setting; the string is not used to choose between
    // variants here.
    if (hp.window != "hann" && hp.window != "hann_periodic") {
        return REFUSE(
            "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
            hp.window.c_str());
    }
    if (hp.normalize != "whisper_logmel") {
        return REFUSE("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                      hp.normalize.c_str());
    }
    if (hp.mel_norm != "slaney") {
        return REFUSE("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                      hp.mel_norm.c_str());
    }
    if (hp.pad_mode != "reflect") {
        return REFUSE("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                      hp.pad_mode.c_str());
    }
    if (!hp.center) {
        return REFUSE("whisper: non-centered STFT is not supported");
    }
    // An exact comparison is right here, because read_optional_f32 yields exactly 0.0f for a
    // missing key and a stored zero compares equal as well.
    if (hp.dither != 0.0f) {
        return REFUSE(
            "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
            static_cast<double>(hp.dither));
    }
    // Runs last, when vocab_size, hop_length and max_source_positions are known to be positive.
    return check_geometry(hp);
}

// The range is half open: with a vocabulary of 51865, id 51864 is the last valid one and 51865 is
// refused.
bool id_in_vocab(int32_t id, int32_t vocab) {
    return id >= 0 && id < vocab;
}

} // namespace

// Zero or a negative count, including an unsigned value that turned negative when read, means the
// file gave no usable window, so the default applies. Use this in place of hp.n_samples wherever
// the real window length matters.
int32_t window_samples(const HParams & hp) {
    return hp.n_samples >= 1 ? hp.n_samples : default_n_samples;
}

// Same fallback as window_samples, decided separately. A file that sets only one of the two keys
// is paired with the default for the other, and check_geometry then tests whether they fit
// together.
int32_t window_frames(const HParams & hp) {
    return hp.nb_max_frames >= 1 ? hp.nb_max_frames : default_nb_max_frames;
}

// Checks the token ids and the audio window, the two things that later index tables or size
// buffers. It works on the filled struct alone, so load_whisper_bin can call it without the rest
// of check.
murmex_status check_geometry(const HParams & hp) {
    // Every one of these ids indexes the token embedding.
    const struct {
        const char * name;
        int32_t id;
        // True when the file may lack the id, in which case the field holds -1.
        bool optional;
    } ids[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id, false},
        {"no_timestamps_token_id", hp.no_timestamps_token_id, false},
        {"sot_token_id", hp.sot_token_id, false},
        {"transcribe_token_id", hp.transcribe_token_id, true},
        {"translate_token_id", hp.translate_token_id, true},
        {"prev_sot_token_id", hp.prev_sot_token_id, true},
    };
    for (const auto & entry : ids) {
        // Only -1 counts as absent. Another negative value, such as -2, goes on to the range test
        // and is refused even for an optional id.
        if (entry.optional && entry.id == -1) {
            continue;
        }
        if (!id_in_vocab(entry.id, hp.vocab_size)) {
            return REFUSE("whisper: %s=%d outside the vocabulary [0, %d)", entry.name, entry.id,
                          hp.vocab_size);
        }
    }
    if (hp.no_timestamps_token_id < 1) {
        return REFUSE("whisper: no_timestamps_token_id must be at least 1 (timestamp ids follow it)");
    }
    const int32_t frames = window_frames(hp);
    const int32_t samples = window_samples(hp);
    // The encoder turns two mel frames into one source position, so the count must be even and its
    // half must fit the position table. With 3000 frames, 1500 positions are needed; a table of
    // 1500 passes and one of 1499 does not.
    if (frames % 2 != 0 || frames / 2 > hp.max_source_positions) {
        return REFUSE(
            "whisper: window of %d mel frames needs an even count of at most 2 x max_source_positions "
            "(%d)",
            frames, hp.max_source_positions);
    }
    // The hop is tested again because the .bin path does not go through check, and a zero would
    // divide. The division truncates: 480000 samples at hop 160 give 3000 frames, and 480159
    // samples would give 3000 too.
    if (hp.hop_length <= 0 || samples / hp.hop_length != frames) {
        return REFUSE("whisper: window of %d samples at hop %d does not give %d mel frames", samples,
                      hp.hop_length, frames);
    }
    return MURMEX_STATUS_OK;
}

// kv_try_u32 answers 0 for a missing key and 1 for a value read. A missing key leaves `out`
// untouched, so the default already in the struct stands, such as the -1 that marks an absent
// token id.
murmex_status read_optional_u32(const gguf_context * gguf, const char * key, int32_t & out) {
    uint32_t value = 0;
    switch (kv_try_u32(gguf, key, value)) {
    case 0:
        return MURMEX_STATUS_OK;
    case 1:
        out = static_cast<int32_t>(value);
        return MURMEX_STATUS_OK;
    default:
        return REFUSE("%s: KV %s has wrong type", tag, key);
    }
}

// A missing key leaves `out` alone, whereas a present but empty array clears it, so a file can
// state explicitly that it has no such tokens. Arrays of another integer type are refused, not
// converted.
murmex_status read_optional_i32_array(const gguf_context * gguf, const char * key,
                                      std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        return MURMEX_STATUS_OK;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32) {
        return REFUSE("%s: KV %s has wrong type (expected int32 array)", tag, key);
    }
    const size_t n = gguf_get_arr_n(gguf, id);
    // Returning here avoids asking for the data pointer of an array without elements.
    if (n == 0) {
        out.clear();
        return MURMEX_STATUS_OK;
    }
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(gguf, id));
    // Copies the elements, so the vector does not depend on the gguf context staying alive.
    out.assign(data, data + n);
    return MURMEX_STATUS_OK;
}

// Unlike read_optional_u32, a missing key overwrites `out` with default_value, so the defaults
// live at the call sites in read_keys and not in the struct.
murmex_status read_optional_f32(const gguf_context * gguf, const char * key, float & out,
                                float default_value) {
    float value = 0.0f;
    switch (kv_try_f32(gguf, key, value)) {
    case 0:
        out = default_value;
        return MURMEX_STATUS_OK;
    case 1:
        out = value;
        return MURMEX_STATUS_OK;
    default:
        return REFUSE("%s: KV %s has wrong type", tag, key);
    }
}

// Each stage runs only if the one before it succeeded, so check_layer_count receives counts
// already known to be positive. On failure `hp` may be partly filled and must not be used.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_status status = read_keys(gguf, hp);
    if (status == MURMEX_STATUS_OK) {
        status = check(hp);
    }
    if (status == MURMEX_STATUS_OK) {
        status = check_layer_count(gguf, tag, "encoder.n_layers", hp.enc_n_layers);
    }
    if (status == MURMEX_STATUS_OK) {
        status = check_layer_count(gguf, tag, "decoder.n_layers", hp.dec_n_layers);
    }
    return status;
}

#undef REFUSE

} // namespace murmex::whisper
