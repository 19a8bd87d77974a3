/*
 * Turns the metadata of a model file into an HParams record and refuses values the graphs, the
 * frontend or the prompt code could not work with. read_hparams runs the readers one after another
 * and stops at the first status that is not OK; the two validators come last because they compare
 * fields filled by different readers. The order of the readers matters as well: read_decoder sets
 * single_sp, which read_language_tables looks at. A failed call leaves the record partly filled,
 * so its contents count only after an OK status.
 */
#include "arch/canary/hparams.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <string>

namespace murmex::canary {
namespace {

constexpr const char * hparams_tag = "canary";
// Results of the kv_try_ calls. The id and pair readers below report a value that is neither of
// these two as a wrong type; read_language_tables treats it like an absent key.
constexpr int kv_absent = 0;
constexpr int kv_read = 1;
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model; a file past them is refused before anything is sized by it.
constexpr int64_t max_layers = 1024;
// The shifts give 65536 for widths, 16777216 for the vocabulary and 1048576 for positions, so a
// value within its bound fits an int32_t.
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
constexpr int64_t max_positions = 1 << 20;

// The lower bound of 0 lets a zero through here, and validate then refuses it with one message for
// the whole encoder. The exception is pos_emb_max_len, which validate does not test: 0 stays legal
// and makes load_into report no audio limit.
murmex_status read_encoder(const gguf_context * ctx, HParams & hp) {
    KvReader kv(ctx, hparams_tag, "stt.canary.encoder.");
    kv.u32("n_layers", hp.enc_n_layers, between(0, max_layers))
        .u32("d_model", hp.enc_d_model, between(0, max_width))
        .u32("n_heads", hp.enc_n_heads, between(0, max_width))
        .u32("d_ff", hp.enc_d_ff, between(0, max_width))
        .u32("conv_kernel", hp.conv_kernel, between(0, 1024))
        .u32("subsampling_factor", hp.subsampling_factor, between(0, 1024))
        .u32("subsampling_channels", hp.subsampling_channels, between(0, max_width))
        .u32("pos_emb_max_len", hp.pos_emb_max_len, between(0, max_positions))
        .bool_or("use_bias", false, hp.use_bias);
    return kv.status();
}

// Two readers are needed because the prompt settings sit under another key prefix than the decoder
// settings.
murmex_status read_decoder(const gguf_context * ctx, HParams & hp) {
    KvReader kv(ctx, hparams_tag, "stt.canary.decoder.");
    kv.u32("n_layers", hp.dec_n_layers, between(0, max_layers))
        .u32("d_model", hp.dec_d_model, between(0, max_width))
        .u32("n_heads", hp.dec_n_heads, between(0, max_width))
        .u32("d_ff", hp.dec_d_ff, between(0, max_width))
        .u32("max_position", hp.max_position, between(0, max_positions))
        .u32("vocab_size", hp.vocab_size, between(0, max_vocab))
        .str("activation", hp.activation)
        .bool_or("pre_ln", true, hp.pre_ln)
        .bool_or("learn_positional_encodings", false, hp.learn_positional_encodings)
        .bool_or("encoder_decoder_proj", false, hp.encoder_decoder_proj);
    KvReader tok(ctx, hparams_tag, "stt.canary.tokenizer.");
    // The tokenizer keys are read only after the decoder keys succeeded, so the first failure is
    // the one that gets returned.
    if (kv.ok()) {
        tok.str("prompt_format", hp.prompt_format).bool_or("single_sp", false, hp.single_sp);
    }
    return kv.ok() ? tok.status() : kv.status();
}

// The three parallel tables, kept only when all are present and of one length.
void read_language_tables(const gguf_context * ctx, HParams & hp) {
    // Clearing first means that each early return below leaves all three tables empty, which
    // load_into takes as "no sub-vocabularies" when it decides on the transcript-prefix feature.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    if (hp.single_sp) {
        return;
    }
    std::vector<std::string> codes;
    std::vector<int32_t> offsets;
    std::vector<int32_t> sizes;
    // Nothing here is an error: an absent key, a wrong type or unequal lengths just leave the
    // tables empty. With 4 codes, 4 offsets and 3 sizes, for example, none is kept. Reading into
    // locals and moving them only after the check keeps the tables parallel, and
    // validate_against_vocabulary depends on that when it uses one index for all three.
    if (kv_try_string_array(ctx, "stt.canary.tokenizer.lang_codes", codes) != kv_read ||
        kv_try_i32_array(ctx, "stt.canary.tokenizer.lang_offsets", offsets) != kv_read ||
        kv_try_i32_array(ctx, "stt.canary.tokenizer.lang_sizes", sizes) != kv_read ||
        codes.size() != offsets.size() || codes.size() != sizes.size()) {
        return;
    }
    hp.lang_codes = std::move(codes);
    hp.lang_offsets = std::move(offsets);
    hp.lang_sizes = std::move(sizes);
}

// Each row pairs a key with the address of the field it fills, so the loops below need no code per
// token. A new token needs a row here and an entry in the id list of validate_against_vocabulary,
// otherwise its range goes unchecked.
murmex_status read_all_special_ids(const gguf_context * ctx, SpecialIds & s) {
    const struct {
        const char * key;
        int32_t * id;
    } required[] = {
        {"stt.canary.special.startoftranscript_id", &s.startoftranscript},
        {"stt.canary.special.endoftext_id", &s.endoftext},
        {"stt.canary.special.pad_id", &s.pad},
    };
    const struct {
        const char * key;
        int32_t * id;
    } optional[] = {
        {"stt.canary.special.startofcontext_id", &s.startofcontext},
        {"stt.canary.special.nospeech_id", &s.nospeech},
        {"stt.canary.special.pnc_id", &s.pnc},
        {"stt.canary.special.nopnc_id", &s.nopnc},
        {"stt.canary.special.itn_id", &s.itn},
        {"stt.canary.special.noitn_id", &s.noitn},
        {"stt.canary.special.timestamp_id", &s.timestamp},
        {"stt.canary.special.notimestamp_id", &s.notimestamp},
        {"stt.canary.special.diarize_id", &s.diarize},
        {"stt.canary.special.nodiarize_id", &s.nodiarize},
        {"stt.canary.special.spkchange_id", &s.spkchange},
        {"stt.canary.special.audioseparator_id", &s.audioseparator},
        {"stt.canary.special.transcribe_id", &s.transcribe},
        {"stt.canary.special.translate_id", &s.translate},
    };
    for (const auto & r : required) {
        if (const murmex_status st = read_special_ids(ctx, r.key, *r.id); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    // An absent optional key keeps the field's earlier value, -1 in a fresh record, but a key that
    // is present with the wrong type still fails the load.
    for (const auto & o : optional) {
        if (const murmex_status st = read_optional_special_ids(ctx, o.key, *o.id); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    return MURMEX_STATUS_OK;
}

// Candidates: the tokenizer's codes, then general.languages, each once.
murmex_status read_language_ids(const gguf_context * ctx, HParams & hp) {
    std::vector<std::string> candidates;
    std::vector<std::string> listed;
    // The codes are read from the file again instead of being taken from hp.lang_codes, since that
    // table is empty when single_sp is set or the three tables did not match.
    if (kv_try_string_array(ctx, "stt.canary.tokenizer.lang_codes", listed) == kv_read) {
        candidates = listed;
    }
    // Empties the shared buffer so that the second read starts without the codes of the first.
    listed.clear();
    if (kv_try_string_array(ctx, "general.languages", listed) == kv_read) {
        candidates.insert(candidates.end(), listed.begin(), listed.end());
    }
    hp.lang_id_codes.clear();
    hp.lang_ids.clear();
    std::vector<std::string> seen;
    for (const std::string & code : candidates) {
        // A linear search keeps the order of first appearance: codes en, de followed by languages
        // de, fr give en, de, fr. Without it a repeated code would enter the id table twice.
        bool repeated = false;
        for (const std::string & s : seen) {
            repeated = repeated || s == code;
        }
        if (repeated) {
            continue;
        }
        seen.push_back(code);
        // For the code "de" the key is stt.canary.special.lang.de_id.
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int found = kv_try_int(ctx, key.c_str(), id);
        // A language without an id key is left out of the table and is no error, so lang_id_codes
        // can be shorter than the list of candidates.
        if (found == kv_absent) {
            continue;
        }
        if (found != kv_read) {
            return log_fail(gguf_error, "%s: %s wrong type", hparams_tag, key.c_str());
        }
        // Both vectors grow together, which keeps code i and id i a pair; the range check and its
        // message index them that way.
        hp.lang_id_codes.push_back(code);
        hp.lang_ids.push_back(id);
    }
    return MURMEX_STATUS_OK;
}

// Absence leaves translation_pairs as it was, so a file without the key loads normally; only a
// wrong type fails.
murmex_status read_translation_pairs(const gguf_context * ctx, HParams & hp) {
    std::vector<std::string> pairs;
    const int found = kv_try_string_array(ctx, "stt.translation.pairs", pairs);
    if (found == kv_read) {
        hp.translation_pairs = std::move(pairs);
    } else if (found != kv_absent) {
        return log_fail(gguf_error, "%s: stt.translation.pairs wrong type", hparams_tag);
    }
    return MURMEX_STATUS_OK;
}

// The integer ranges start at 1 here, unlike those of the encoder and decoder, because validate
// does not test these fields for zero. load_into later divides by sample_rate, so that bound must
// stay above 0.
murmex_status read_frontend(const gguf_context * ctx, HParams & hp) {
    KvReader kv(ctx, hparams_tag, "stt.frontend.");
    kv.str("type", hp.frontend_type)
        .u32("num_mels", hp.num_mels, between(1, 1024))
        .u32("sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("n_fft", hp.n_fft, between(1, 1 << 16))
        .u32("win_length", hp.win_length, between(1, 1 << 16))
        .u32("hop_length", hp.hop_length, between(1, 1 << 16))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .f32("dither", hp.dither)
        .f32("pre_emphasis", hp.pre_emphasis, {0.0, 1.0})
        .f32("f_min", hp.f_min)
        .f32("f_max", hp.f_max)
        .str_or("pad_mode", "reflect", hp.pad_mode);
    return kv.status();
}

// Checks the fields by themselves and against each other, without looking at token ids. The
// positivity tests must stay ahead of the divisibility tests, since a head count of 0 would
// otherwise be used as a divisor.
murmex_status validate(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 ||
        hp.conv_kernel < 1 || hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_fail(gguf_error, "canary: encoder hparams must be positive");
    }
    // The width is split evenly among the heads: 1024 over 8 heads gives 128 each, while 1024 over
    // 6 leaves a remainder of 4 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(gguf_error, "canary: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.enc_d_model, hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 ||
        hp.max_position < 1 || hp.vocab_size < 1) {
        return log_fail(gguf_error, "canary: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return log_fail(gguf_error, "canary: decoder d_model (%d) not divisible by n_heads (%d)",
                        hp.dec_d_model, hp.dec_n_heads);
    }
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
        return log_fail(
            gguf_error,
            "canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
            hp.activation.c_str());
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "canary: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.frontend_type.c_str());
    }
    // frontend_config in model.cpp relies on this test and the next one: it sets window and
    // normalization to constants instead of copying these strings. Accepting another value here
    // needs a change there too.
    if (hp.window != "hann") {
        return log_fail(gguf_error, "canary: unsupported frontend window \"%s\" (only \"hann\")",
                        hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return log_fail(gguf_error, "canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    }
    // A power of two has a single bit set, so clearing its lowest bit gives 0: 512 & 511 is 0, but
    // 400 & 399 is 384. The expression would also pass 0, which the range in read_frontend rules
    // out.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return log_fail(gguf_error, "canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return log_fail(gguf_error, "canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    }
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return log_fail(gguf_error,
                        "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                        hp.prompt_format.c_str());
    }
    return MURMEX_STATUS_OK;
}

// Checks beyond the list above: every id that becomes an embedding row lies in the vocabulary, the
// sub-vocabularies too, and the geometry the graphs assume holds.
murmex_status validate_against_vocabulary(const HParams & hp) {
    // Held in 64 bits, as are first and size below, so that first + size cannot overflow for
    // int32_t inputs.
    const int64_t v = hp.vocab_size;
    const SpecialIds & s = hp.special;
    const int32_t ids[] = {s.startoftranscript,
                           s.endoftext,
                           s.pad,
                           s.startofcontext,
                           s.nospeech,
                           s.pnc,
                           s.nopnc,
                           s.itn,
                           s.noitn,
                           s.timestamp,
                           s.notimestamp,
                           s.diarize,
                           s.nodiarize,
                           s.spkchange,
                           s.audioseparator,
                           s.transcribe,
                           s.translate};
    for (const int32_t id : ids) {
        // Only -1, the mark of an absent token, passes without being a row. With a vocabulary of
        // 1000 the ids 0 to 999 are accepted, and 1000 or -2 is refused.
        if (id != -1 && (id < 0 || id >= v)) {
            return log_fail(gguf_error, "canary: special-token id %d outside the vocabulary (%lld)", id,
                            static_cast<long long>(v));
        }
    }
    // No -1 is let through here: read_language_ids adds an entry only when the file holds an id,
    // so a negative value can only come from the file itself.
    for (size_t i = 0; i < hp.lang_ids.size(); ++i) {
        if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= v) {
            return log_fail(gguf_error, "canary: language id of \"%s\" (%d) outside the vocabulary (%lld)",
                            hp.lang_id_codes[i].c_str(), hp.lang_ids[i], static_cast<long long>(v));
        }
    }
    for (size_t i = 0; i < hp.lang_offsets.size(); ++i) {
        const int64_t first = hp.lang_offsets[i];
        const int64_t size = hp.lang_sizes[i];
        // A negative first id marks a language the prefix encoder cannot serve; the run refuses it.
        if (first >= 0 && (size < 0 || first + size > v)) {
            return log_fail(gguf_error,
                            "canary: sub-vocabulary of \"%s\" [%lld, %lld) outside the vocabulary (%lld)",
                            hp.lang_codes[i].c_str(), static_cast<long long>(first),
                            static_cast<long long>(first + size), static_cast<long long>(v));
        }
    }
    // An odd kernel has a centre frame and can be padded equally on both sides: a kernel of 9
    // takes 4 frames left and 4 right and keeps the sequence length.
    if (hp.conv_kernel % 2 == 0) {
        return log_fail(gguf_error, "canary: encoder conv_kernel (%d) must be odd", hp.conv_kernel);
    }
    // Cross-attention reads encoder frames at the decoder's width, so unequal widths are accepted
    // only when the file declares a projection between them.
    if (hp.enc_d_model != hp.dec_d_model && !hp.encoder_decoder_proj) {
        return log_fail(gguf_error,
                        "canary: encoder d_model (%d) differs from decoder d_model (%d) without "
                        "stt.canary.decoder.encoder_decoder_proj",
                        hp.enc_d_model, hp.dec_d_model);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The value goes through a local, so `id` is written only on success and a failed call leaves it
// unchanged.
murmex_status read_special_ids(const gguf_context * ctx, const char * key, int32_t & id) {
    int32_t value = -1;
    const int found = kv_try_int(ctx, key, value);
    if (found == kv_absent) {
        return log_fail(gguf_error, "%s: required special-token KV missing: %s", hparams_tag, key);
    }
    if (found != kv_read) {
        return log_fail(gguf_error, "%s: special-token KV %s has wrong type", hparams_tag, key);
    }
    id = value;
    return MURMEX_STATUS_OK;
}

murmex_status read_optional_special_ids(const gguf_context * ctx, const char * key, int32_t & id) {
    int32_t value = -1;
    const int found = kv_try_int(ctx, key, value);
    if (found == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    if (found != kv_read) {
        return log_fail(gguf_error, "%s: optional special-token KV %s has wrong type", hparams_tag, key);
    }
    id = value;
    return MURMEX_STATUS_OK;
}

// A null context is refused before any reader runs and without a log line. The steps after it
// share one status variable, and each runs only while that is still OK.
murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    murmex_status s = read_encoder(ctx, hp);
    if (s == MURMEX_STATUS_OK) {
        s = read_decoder(ctx, hp);
    }
    if (s == MURMEX_STATUS_OK) {
        read_language_tables(ctx, hp);
        s = read_all_special_ids(ctx, hp.special);
    }
    if (s == MURMEX_STATUS_OK) {
        s = read_language_ids(ctx, hp);
    }
    if (s == MURMEX_STATUS_OK) {
        s = read_translation_pairs(ctx, hp);
    }
    if (s == MURMEX_STATUS_OK) {
        s = read_frontend(ctx, hp);
    }
    if (s == MURMEX_STATUS_OK) {
        s = validate(hp);
    }
    // Runs after validate, so vocab_size and the two model widths are already known to be
    // positive.
    if (s == MURMEX_STATUS_OK) {
        s = validate_against_vocabulary(hp);
    }
    return s;
}

} // namespace murmex::canary
