/*
 * Reads the encoder, prefix and frontend settings from the GGUF metadata and refuses a model this
 * code can't run. read_hparams works in three passes: coarse bounds while each key is read, then
 * check for exact minimums and relations between values, then a comparison of the layer counts
 * with the tensors in the file. The first failing group ends the reading, and hp may then be
 * partly filled, so it must be used only after an OK status.
 */
#include "arch/sensevoice/sensevoice.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::sensevoice {
namespace {

constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model, so products of them stay small in 64 bits; the checks
// below give the family's own messages for the values a model could plausibly get wrong.
constexpr int64_t max_layers = 1024;
constexpr int64_t max_width = 1 << 16;
// These ranges are only coarse limits; the real minimums, such as two encoder blocks, are enforced
// in check.
constexpr KvBound layers = between(0, max_layers);
constexpr KvBound width = between(0, max_width);
// Window and hop in samples.
constexpr KvBound samples = between(0, 65536);
// The upper limit is 1048576 Hz.
constexpr KvBound rate = between(0, 1 << 20);
// These values are used as row numbers in embedding lookups, so one past the table would address
// memory outside it.
constexpr KvBound prefix_row = below(prefix_rows);

// Logs and returns the load error in one expression. The arguments reach a printf-style format, so
// pass plain numbers or C strings, never a std::string, and match their types to the format.
murmex_status refuse(const char * format, auto... args) {
    log(MURMEX_LOG_ERROR, format, args...);
    return gguf_error;
}

// Checks values against each other, so it needs the encoder and frontend groups to be read
// already.
murmex_status check(const HParams & hp) {
    // Two blocks are the minimum because the first layer is built separately and the main stack
    // takes the remaining ones. The tp stack may be empty. An odd kernel has a centre, so a frame
    // sees equally many neighbours on both sides.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 ||
        hp.d_ff < 1 || hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        return refuse("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                      "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
                      hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    }
    // Each head takes an equal share of the width: 512 with 4 heads gives 128, while 512 with 3
    // would leave a remainder.
    if (hp.d_model % hp.n_heads != 0) {
        return refuse("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                      hp.n_heads);
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 ||
        hp.lfr_m < 1 || hp.lfr_n < 1) {
        return refuse("sensevoice: frontend dimensions must be positive");
    }
    // The frontend stacks lfr_m mel frames into one encoder input, for example 80 x 7 = 560. Both
    // factors can come near 65536, and their product would then overflow 32 bits.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.d_input != stacked) {
        return refuse("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                      hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    }
    // The entries hold references into hp, so the table is valid only while hp is. Each message
    // must have exactly one %s, which receives the rejected value.
    const struct {
        const std::string & value;
        const char * wanted;
        const char * message;
    } choices[] = {
        {hp.attention_type, "sanm",
         "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
        {hp.frontend_type, "kaldi_fbank_lfr",
         "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {hp.window, "hamming",
         "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
        {hp.normalize, "per_feature",
         "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
        {hp.fbank_style, "kaldi_htk",
         "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
    };
    for (const auto & c : choices) {
        // The comparison is exact, including case, and the first mismatch ends the check.
        if (c.value != c.wanted) {
            log(MURMEX_LOG_ERROR, c.message, c.value.c_str());
            return gguf_error;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    KvReader enc(ctx, family_name, "stt.sensevoice.encoder.");
    enc.u32("n_blocks", hp.n_blocks, layers)
        .u32("tp_blocks", hp.tp_blocks, layers)
        .u32("d_model", hp.d_model, width)
        .u32("d_input", hp.d_input, width)
        .u32("n_heads", hp.n_heads, width)
        .u32("d_ff", hp.d_ff, width)
        .u32("kernel_size", hp.kernel_size, width)
        .u32("sanm_shift", hp.sanm_shift, width)
        .str("attention_type", hp.attention_type)
        .bool_or("normalize_before", true, hp.normalize_before);
    KvReader special(ctx, family_name, "stt.sensevoice.special.");
    // Later groups are skipped once one has failed; the combined test further down still catches
    // the failure, because it asks each reader.
    if (enc.ok()) {
        special.u32("lang_auto", hp.lang_auto, prefix_row)
            .u32("lang_zh", hp.lang_zh, prefix_row)
            .u32("lang_en", hp.lang_en, prefix_row)
            .u32("lang_yue", hp.lang_yue, prefix_row)
            .u32("lang_ja", hp.lang_ja, prefix_row)
            .u32("lang_ko", hp.lang_ko, prefix_row)
            .u32("lang_nospeech", hp.lang_nospeech, prefix_row)
            .u32("withitn", hp.withitn, prefix_row)
            .u32("woitn", hp.woitn, prefix_row);
    }
    KvReader fe(ctx, family_name, "stt.frontend.");
    if (enc.ok() && special.ok()) {
        fe.str("type", hp.frontend_type)
            .u32("num_mels", hp.num_mels, width)
            .u32("sample_rate", hp.sample_rate, rate)
            .u32("n_fft", hp.n_fft, samples)
            .u32("win_length", hp.win_length, samples)
            .u32("hop_length", hp.hop_length, samples)
            .str("window", hp.window)
            .str("normalize", hp.normalize)
            .str("fbank_style", hp.fbank_style)
            .f32("dither", hp.dither)
            .bool_or("upscale_samples", true, hp.upscale_samples)
            .bool_or("snip_edges", true, hp.snip_edges)
            .u32("lfr_m", hp.lfr_m, width)
            .u32("lfr_n", hp.lfr_n, width);
    }
    if (!enc.ok() || !special.ok() || !fe.ok()) {
        return gguf_error;
    }
    if (const murmex_status s = check(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Every layer has thirteen tensors: a count beyond the file's tensors cannot be satisfied.
    const int64_t n_tensors = gguf_get_n_tensors(ctx);
    // This is a loose limit, since a layer needs more than one tensor, but it stops absurd counts
    // before weights are laid out for them. The sum is taken in 64 bits.
    if (int64_t{hp.n_blocks} + hp.tp_blocks > n_tensors) {
        return refuse("sensevoice: %d + %d encoder layers but the file holds only %lld tensors", hp.n_blocks,
                      hp.tp_blocks, static_cast<long long>(n_tensors));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sensevoice
