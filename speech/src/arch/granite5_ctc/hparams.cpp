// The model file's settings of the Granite Speech 5 CTC family and their checks.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <algorithm>

namespace murmex::granite5_ctc {
namespace {

// Reads the family's settings from the model file's key-value section into HParams and refuses
// combinations the rest of the family cannot run. Each reader first applies a range to single
// values; the checks that compare settings with each other follow once all readers have succeeded.
// Every refusal logs its cause and returns the same load error. Tensor binding and the front end
// size their shapes from these values, so read_hparams has to succeed before either runs.
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model; a file past them is refused before anything is sized by it,
// and every shape product of two of them still fits in 64 bits.
constexpr int64_t max_layers = 1024;
// Two widths multiplied reach 2^32, which overflows 32 bits, so products of settings are widened
// to int64_t first, as inner() does.
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
constexpr int64_t max_kernel = 1024;
constexpr int64_t max_samples = 1 << 20;

// Logs and hands back the error, so a check can refuse in a single return statement. The arguments
// go on to a printf-style format, which is why callers pass c_str() and not a std::string.
murmex_status refuse(const char * fmt, auto... args) {
    log(MURMEX_LOG_ERROR, fmt, args...);
    return gguf_error;
}

} // namespace

// Binary search gives right answers only on a sorted list, which read_hparams guarantees by
// sorting after the read.
bool HParams::subsamples(int32_t block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// A failure can leave hp partly filled, so its values count only when the result is
// MURMEX_STATUS_OK.
murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = kv_optional_string(ctx, "stt.variant", family_name, "", hp.variant);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Sizes below 1 would divide by zero or shape empty tensors; context, kernel and self-conditioning
    // have their own messages below.
    KvReader enc(ctx, family_name, "stt.granite5_ctc.encoder.");
    enc.u32("n_layers", hp.n_layers, between(1, max_layers))
        .u32("hidden", hp.hidden, between(1, max_width))
        .u32("n_heads", hp.n_heads, between(1, max_width))
        .u32("head_dim", hp.head_dim, between(1, max_width))
        .u32("intermediate", hp.intermediate, between(1, max_width))
        .u32("input_dim", hp.input_dim, between(1, max_width))
        .u32("output_dim", hp.output_dim, between(1, max_vocab))
        .u32("conv_kernel_size", hp.conv_kernel_size, between(1, max_kernel))
        .u32("conv_expansion", hp.conv_expansion, between(1, max_width))
        .u32("context_size", hp.context_size, between(0, max_width))
        .u32("max_pos_emb", hp.max_pos_emb, between(1, max_width))
        .u32("self_cond_layer", hp.self_cond_layer, between(0, max_layers));
    // The encoder values are checked before going on because the subsample list below is compared
    // with n_layers.
    if (!enc.ok()) {
        return enc.status();
    }
    const char * subsample_key = "stt.granite5_ctc.encoder.subsample_layers";
    hp.subsample_layers.clear();
    // Only the wrong-type result, 2, ends the load here. The list was cleared first, so nothing
    // from an earlier read survives, and an empty list means that no block subsamples.
    if (kv_try_i32_array(ctx, subsample_key, hp.subsample_layers) == 2) {
        return refuse("granite5_ctc: %s has wrong type", subsample_key);
    }
    // Duplicates stay in the list; they do not change what subsamples() answers.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (const int32_t entry : hp.subsample_layers) {
        if (entry < 0 || entry >= hp.n_layers) {
            return refuse("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
        }
    }
    KvReader ctc(ctx, family_name, "stt.granite5_ctc.");
    ctc.u32("blank_id", hp.blank_id, between(0, max_vocab));
    KvReader fe(ctx, family_name, "stt.frontend.");
    // pad_mode, mel_norm and deltas carry defaults for files that do not set them. stack_factor
    // and delta_win_length get a wide range here because exact checks further down accept one
    // value each and name the setting in their message.
    fe.str("type", hp.frontend_type)
        .u32("sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("num_mels", hp.num_mels, between(1, max_width))
        .u32("n_fft", hp.n_fft, between(1, max_samples))
        .u32("win_length", hp.win_length, between(1, max_samples))
        .u32("hop_length", hp.hop_length, between(1, max_samples))
        .u32("delta_win_length", hp.delta_win_length, between(0, max_kernel))
        .u32("stack_factor", hp.stack_factor, between(0, max_kernel))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .str_or("pad_mode", "reflect", hp.pad_mode)
        .str_or("mel_norm", "htk", hp.mel_norm)
        .f32("dither", hp.dither)
        .f32("logmel_floor_db", hp.logmel_floor_db)
        .bool_or("deltas", true, hp.deltas);
    if (!ctc.ok() || !fe.ok()) {
        return gguf_error;
    }

    if (hp.normalize != "per_utterance") {
        return refuse("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                      hp.normalize.c_str());
    }
    if (hp.window != "hann_periodic") {
        return refuse("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")",
                      hp.window.c_str());
    }
    if (hp.mel_norm != "htk") {
        return refuse("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                      hp.mel_norm.c_str());
    }
    // compute_features works with any positive stack factor, but the width check below multiplies
    // by a literal 2 and depends on this refusal.
    if (hp.stack_factor != 2) {
        return refuse("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    }
    if (hp.delta_win_length != 3) {
        return refuse(
            "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is "
            "the win_length=3 special case)",
            hp.delta_win_length);
    }
    const int32_t delta = hp.deltas ? 2 : 1;
    const int64_t produced = int64_t{hp.num_mels} * delta * 2;
    // 80 mels with deltas give 80 * 2 * 2 = 320, and without deltas 160; input_dim has to match
    // exactly. compute_features repeats this comparison before it writes rows.
    if (produced != hp.input_dim) {
        return refuse("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
                      "encoder.input_dim is %d",
                      static_cast<long long>(produced), hp.num_mels, delta, 2, hp.input_dim);
    }
    // An odd kernel pads evenly, 15 frames on each side for a kernel of 31, and keeps the length.
    // An even one would need unequal sides.
    if (hp.conv_kernel_size % 2 == 0) {
        return refuse("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                      hp.conv_kernel_size);
    }
    if (hp.context_size < 1) {
        return refuse("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    }
    // A value equal to n_layers passes here, unlike a subsample_layers entry, which has to name an
    // existing block and so stops at n_layers - 1.
    if (hp.self_cond_layer > hp.n_layers) {
        return refuse("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer,
                      hp.n_layers);
    }
    // The block's relative distances reach ±(C − 1); a shorter table would be read past its end.
    if (hp.max_pos_emb < hp.context_size - 1) {
        // For a context of 200 the distances run from -199 to 199, so 199 is the smallest accepted
        // max_pos_emb; bind_tensors then expects a table of 2 * 199 + 1 = 399 rows.
        return refuse("granite5_ctc: max_pos_emb %d is below context_size - 1 (%d)", hp.max_pos_emb,
                      hp.context_size - 1);
    }
    // A blank the head cannot emit would turn every frame into a token.
    if (hp.blank_id >= hp.output_dim) {
        return refuse("granite5_ctc: blank_id %d is not below output_dim %d", hp.blank_id, hp.output_dim);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite5_ctc
