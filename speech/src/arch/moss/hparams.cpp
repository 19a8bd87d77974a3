/*
 * Fills a MossHParams from the metadata of a GGUF file and refuses values the loader cannot work
 * with. read_hparams drives it in a fixed order: model keys, the three required token lists, the
 * optional instruction, the front-end keys, three optional counts, and last the cross-checks in
 * validate. The first failure ends the read and can leave the struct partly filled, so its
 * contents count only after an OK status. check_prompt_ids is a separate step that load_into runs
 * once the tokenizer size has been matched with vocab_size. The two sample helpers compute from
 * the filled struct alone, and validate relies on one of them.
 */
#include "arch/moss/hparams.h"

#include "arch/moss/log_fail.h"
#include "core/kv_count.h"
#include "core/kv_readers.h"

#include <cmath>
#include <utility>

namespace murmex::moss {
namespace {

constexpr const char * hparams_tag = "moss";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// The lower bound 0 leaves the positivity checks below to name the fault.
constexpr KvBound count = between(0, count_limit);

// The reads are chained on one reader and return nothing, so the caller must test kv.ok() before
// it uses any of these fields. The two bool_or calls carry true as their fallback.
void read_model_keys(MossHParams & hp, KvReader & kv) {
    kv.u32("stt.moss.encoder.n_layers", hp.enc_n_layers, count)
        .u32("stt.moss.encoder.d_model", hp.enc_d_model, count)
        .u32("stt.moss.encoder.n_heads", hp.enc_n_heads, count)
        .u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim, count)
        .u32("stt.moss.encoder.num_mel_bins", hp.num_mel_bins, count)
        .u32("stt.moss.encoder.max_source_positions", hp.max_source_positions, count)
        .str("stt.moss.encoder.activation", hp.enc_activation)
        .u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim, count)
        .u32("stt.moss.audio_merge_size", hp.audio_merge_size, count)
        .u32("stt.moss.decoder.n_layers", hp.dec_n_layers, count)
        .u32("stt.moss.decoder.hidden_size", hp.hidden_size, count)
        .u32("stt.moss.decoder.intermediate_size", hp.intermediate_size, count)
        .u32("stt.moss.decoder.n_heads", hp.n_heads, count)
        .u32("stt.moss.decoder.n_kv_heads", hp.n_kv_heads, count)
        .u32("stt.moss.decoder.head_dim", hp.head_dim, count)
        .str("stt.moss.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.moss.decoder.rms_norm_eps", hp.rms_norm_eps, norm_epsilon)
        .f32("stt.moss.decoder.rope_theta", hp.rope_theta)
        .u32("stt.moss.decoder.max_position_embeddings", hp.max_position_embeddings, count)
        .bool_or("stt.moss.decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .u32("stt.moss.decoder.vocab_size", hp.vocab_size, count)
        .u32("stt.moss.audio_token_id", hp.audio_token_id, count)
        .f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second)
        .u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds, count)
        .bool_or("stt.moss.enable_time_marker", true, hp.enable_time_marker);
}

void read_frontend_keys(MossHParams & hp, KvReader & kv) {
    kv.str("stt.frontend.type", hp.frontend_type)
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
        .bool_or("stt.frontend.center", true, hp.center)
        .str_or("stt.frontend.mel_norm", "slaney", hp.mel_norm);
}

// The instruction and its head and tail go together: without both arrays there is no instruction.
murmex_status read_instruction(const gguf_context * gguf, MossHParams & hp) {
    // The text falls back to an empty string, so only a non-OK status from the reader stops the
    // load here.
    if (const murmex_status s = kv_optional_string(gguf, "stt.moss.prompt_instruction", hparams_tag, "",
                                                   hp.prompt_instruction);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Locals hold the arrays until both have been read, so hp never ends up with a head but no
    // tail. The && also skips the tail when the head fails.
    std::vector<int32_t> head;
    std::vector<int32_t> tail;
    if (kv_try_i32_array(gguf, "stt.moss.prompt_instruction_head_tokens", head) == 1 &&
        kv_try_i32_array(gguf, "stt.moss.prompt_instruction_tail_tokens", tail) == 1) {
        hp.instruction_head = std::move(head);
        hp.instruction_tail = std::move(tail);
    } else {
        // An array of the wrong type lands here just like an absent one, and the load goes on.
        // With the text cleared, vocabulary_round_trips returns false and load_into turns the
        // vocabulary feature off.
        hp.prompt_instruction.clear();
        hp.instruction_head.clear();
        hp.instruction_tail.clear();
    }
    return MURMEX_STATUS_OK;
}

// The checks run from top to bottom and the first failure is the one reported. Later checks lean
// on earlier ones, for example on divisors already known to be at least 1.
murmex_status validate(const MossHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.num_mel_bins < 1) {
        return log_fail(gguf_error, "moss: encoder hparams must be positive");
    }
    // Attention splits the width evenly over the heads: 1024 over 16 heads gives 64 each, while
    // 1000 would leave a remainder of 8 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(gguf_error, "moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                        hp.enc_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return log_fail(gguf_error, "moss: unsupported encoder activation \"%s\" (only gelu)",
                        hp.enc_activation.c_str());
    }
    // The product is taken in 64 bits because two factors near count_limit reach 2^48. With
    // hidden_size 1024 and a merge of 4, adaptor_input_dim must be 4096. A hidden_size of 0 with
    // an adaptor_input_dim of 0 passes this test and is caught by the next one.
    if (hp.audio_merge_size < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.hidden_size} * hp.audio_merge_size) {
        return log_fail(gguf_error, "moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)",
                        hp.adaptor_input_dim, hp.hidden_size, hp.audio_merge_size);
    }
    if (hp.hidden_size < 1 || hp.dec_n_layers < 1 || hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
        hp.intermediate_size < 1) {
        return log_fail(gguf_error, "moss: decoder hparams must be positive");
    }
    // Each key/value head serves a whole number of query heads: 16 heads with 8 key/value heads
    // makes groups of 2.
    if (hp.n_heads % hp.n_kv_heads != 0) {
        return log_fail(gguf_error, "moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads,
                        hp.n_kv_heads);
    }
    // Both spellings name the same function, x times sigmoid(x), so either is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return log_fail(gguf_error, "moss: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                        hp.dec_hidden_act.c_str());
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return log_fail(gguf_error,
                        "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    // The encoder input is sized by the encoder's bins and filled with the front end's.
    if (hp.num_mels != hp.num_mel_bins) {
        return log_fail(gguf_error, "moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                        hp.num_mel_bins);
    }
    // The prompt builder divides by the rate and truncates it; the encoder steps through the audio by the
    // chunk, which never ends at zero.
    if (!std::isfinite(hp.audio_tokens_per_second) || hp.audio_tokens_per_second <= 0.0f ||
        hp.audio_tokens_per_second > static_cast<float>(count_limit)) {
        // The isfinite test is needed for NaN: comparisons with NaN are false, so the two range
        // tests alone would let it through.
        return log_fail(gguf_error, "moss: stt.moss.audio_tokens_per_second (%g) must be finite and positive",
                        static_cast<double>(hp.audio_tokens_per_second));
    }
    // With n_samples 0 the chunk falls back to a length based on sample_rate, so the first test
    // fails only if that is 0 as well. A positive hop, with the merge size checked above, keeps
    // the divisor in audio_tokens_for_samples above zero.
    if (chunk_samples(hp) < 1 || hp.hop_length < 1) {
        return log_fail(gguf_error, "moss: audio chunk has no samples (n_samples %d, sample_rate %d, hop %d)",
                        hp.n_samples, hp.sample_rate, hp.hop_length);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Every id the prompt builder writes is looked up as an embedding row: ggml's row lookup aborts outside.
murmex_status check_prompt_ids(const MossHParams & hp) {
    // Only the upper bound is tested because read_model_keys already limits this id to 0 or more.
    if (hp.audio_token_id >= hp.vocab_size) {
        return log_fail(gguf_error, "moss: audio_token_id %d outside the vocabulary (%d)", hp.audio_token_id,
                        hp.vocab_size);
    }
    // The table points at the vectors in hp and copies none of them. The key travels along so that
    // the message can name the list at fault.
    const std::pair<const char *, const std::vector<int32_t> *> lists[] = {
        {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
        {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
        {"stt.moss.digit_tokens", &hp.digit_tokens},
        {"stt.moss.prompt_instruction_head_tokens", &hp.instruction_head},
        {"stt.moss.prompt_instruction_tail_tokens", &hp.instruction_tail},
    };
    for (const auto & [key, list] : lists) {
        for (const int32_t id : *list) {
            // Array entries are read without a range, so unlike the audio id they need the lower
            // bound too. Empty instruction lists pass, since the loop has nothing to visit.
            if (id < 0 || id >= hp.vocab_size) {
                return log_fail(gguf_error, "moss: KV %s holds id %d outside the vocabulary (%d)", key, id,
                                hp.vocab_size);
            }
        }
    }
    return MURMEX_STATUS_OK;
}


// Separates the three outcomes of kv_try_i32_array: 0 is a missing key, 1 is success, and anything
// else is reported as a wrong type. An empty array is an error too, so an OK status means at least
// one entry.
murmex_status require_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> & out) {
    const int found = kv_try_i32_array(gguf, key, out);
    if (found == 0) {
        return log_fail(gguf_error, "moss: missing required KV %s", key);
    }
    if (found != 1) {
        return log_fail(gguf_error, "moss: KV %s has wrong type (want i32 array)", key);
    }
    if (out.empty()) {
        return log_fail(gguf_error, "moss: KV %s is an empty array", key);
    }
    return MURMEX_STATUS_OK;
}

murmex_status read_hparams(const gguf_context * gguf, MossHParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, hparams_tag);
    read_model_keys(hp, kv);
    if (!kv.ok()) {
        return kv.status();
    }
    // Each pair ties a key to the address of its field, so the loop writes straight into hp. These
    // lists are mandatory, unlike the instruction arrays read next.
    for (const auto & [key, list] : {std::pair{"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
                                     std::pair{"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
                                     std::pair{"stt.moss.digit_tokens", &hp.digit_tokens}}) {
        if (const murmex_status s = require_i32_array(gguf, key, *list); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    if (const murmex_status s = read_instruction(gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Exactly ten entries, so that every index from 0 to 9 is valid.
    if (hp.digit_tokens.size() != 10) {
        return log_fail(gguf_error, "moss: stt.moss.digit_tokens must have 10 entries, got %zu",
                        hp.digit_tokens.size());
    }
    // The front end has a reader of its own, created only after the model keys and token lists
    // have succeeded. Its status therefore speaks for the front-end keys alone.
    KvReader front(gguf, hparams_tag);
    read_frontend_keys(hp, front);
    if (!front.ok()) {
        return front.status();
    }
    for (const auto & [key, slot] : {std::pair{"stt.frontend.chunk_length", &hp.chunk_length},
                                     std::pair{"stt.frontend.n_samples", &hp.n_samples},
                                     std::pair{"stt.frontend.nb_max_frames", &hp.nb_max_frames}}) {
        if (const murmex_status s = kv_optional_count(gguf, key, count_limit, hparams_tag, *slot);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    // This comes last because it compares values from both groups, such as num_mels with
    // num_mel_bins, and needs n_samples for the chunk length.
    return validate(hp);
}

// A positive n_samples wins whatever the sample rate is. With n_samples 0 and a rate of 16000 the
// result is 480000.
int64_t chunk_samples(const MossHParams & hp) {
    return hp.n_samples >= 1 ? int64_t{hp.n_samples} : int64_t{30} * hp.sample_rate;
}

int64_t audio_tokens_for_samples(const MossHParams & hp, int64_t n_samples) {
    // The samples covered by one audio token: hop 160 and merge 4 give 2 * 160 * 4 = 1280.
    // Starting from a 64-bit 2 keeps the whole product in 64 bits.
    const int64_t divisor = int64_t{2} * hp.hop_length * hp.audio_merge_size;
    if (n_samples <= 0 || divisor <= 0) {
        return 0;
    }
    // Adding divisor - 1 rounds up, so a partial token counts as one. With divisor 1280, 16000
    // samples give 17279 / 1280 = 13, and 12800 samples give exactly 10.
    return (n_samples + divisor - 1) / divisor;
}

} // namespace murmex::moss
