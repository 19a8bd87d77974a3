/*
 * Fills HParams from the metadata of a GGUF file and refuses a model that the graphs cannot run.
 * Each integer is first read against a range of its own, and reading must succeed before the
 * values are compared with one another. The second stage covers divisibility, matching widths and
 * the few variants that are supported. A failure there is logged with its reason and returned as a
 * load error, so later code can divide by and size with these values.
 */
#include "arch/moonshine/moonshine.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::moonshine {
namespace {

const char * const tag = family_name;

// Logs the reason and refuses the file; a macro so the format is checked against its arguments.
#define REFUSE(...) (log(MURMEX_LOG_ERROR, __VA_ARGS__), MURMEX_STATUS_GGUF_LOAD_ERROR)

// Sizes far beyond every released model; a file past them is refused before anything is sized by it.
constexpr int64_t max_layers = 1024;
// Besides the model widths this also bounds head counts, feed-forward sizes, kernels, strides and
// group counts.
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
// The decoder cache holds one row per position and the step window doubles up to it.
constexpr int64_t max_positions = 1 << 16;

// Values go straight into hp, so after a failure it may be partly filled and should not be used.
murmex_status read_keys(const gguf_context * g, HParams & hp) {
    KvReader kv(g, tag, "stt.moonshine.");
    // The order of this chain matters. The defaults for n_kv_heads and the limits of the token ids
    // use hp fields that earlier calls fill, and C++17 evaluates the arguments of a chained call
    // only after the calls to its left. Moving a token id above vocab_size would test it against
    // the initial 0.
    kv.u32("encoder.n_layers", hp.enc_n_layers, between(1, max_layers))
        .u32("encoder.d_model", hp.enc_d_model, between(1, max_width))
        .u32("encoder.n_heads", hp.enc_n_heads, between(1, max_width))
        .u32_or("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads, between(1, max_width))
        .u32("encoder.ffn_dim", hp.enc_ffn_dim, between(1, max_width))
        .str("encoder.activation", hp.enc_activation)
        .u32("decoder.n_layers", hp.dec_n_layers, between(1, max_layers))
        .u32("decoder.d_model", hp.dec_d_model, between(1, max_width))
        .u32("decoder.n_heads", hp.dec_n_heads, between(1, max_width))
        .u32_or("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads, between(1, max_width))
        .u32("decoder.ffn_dim", hp.dec_ffn_dim, between(1, max_width))
        .str("decoder.activation", hp.dec_activation)
        .u32("decoder.vocab_size", hp.vocab_size, between(1, max_vocab))
        .u32("decoder.max_position_embeddings", hp.max_position_embeddings, between(1, max_positions))
        .bool_or("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
        .u32("bos_token_id", hp.bos_token_id, below(hp.vocab_size))
        .u32("eos_token_id", hp.eos_token_id, below(hp.vocab_size))
        .u32("pad_token_id", hp.pad_token_id, below(hp.vocab_size))
        .u32("decoder_start_token_id", hp.decoder_start_token_id, below(hp.vocab_size))
        .f32_or("partial_rotary_factor", 0.9f, hp.partial_rotary_factor)
        .f32_or("rope_theta", 10000.0f, hp.rope_theta)
        .bool_or("attention_bias", false, hp.attention_bias)
        .u32_or("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of, between(0, max_width))
        .int_array("conv_stem.channels", hp.conv_channels, between(1, max_width))
        .int_array("conv_stem.kernel_sizes", hp.conv_kernel_sizes, between(1, max_width))
        .int_array("conv_stem.strides", hp.conv_strides, between(1, max_width))
        .u32_or("conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups, between(1, max_width))
        .f32_or("conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps, norm_epsilon);
    if (!kv.ok()) {
        return kv.status();
    }
    // The frontend and capability keys lie outside the stt.moonshine. prefix, so they need a
    // reader without one.
    KvReader general(g, tag);
    general.str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate, between(1, 1 << 20))
        .bool_or("stt.capability.lang_detect", false, hp.cap_lang_detect)
        .bool_or("stt.capability.translate", false, hp.cap_translate)
        .bool_or("stt.capability.timestamps", false, hp.cap_timestamps);
    return general.status();
}

// The order of the tests matters: head counts are known to be positive before they are used as
// divisors, and the stem arrays are known to have three entries before they are indexed. The first
// failing test ends the check.
murmex_status check(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1) {
        return REFUSE("moonshine: encoder hparams must be positive");
    }
    // make_heads divides these as integers. A width of 290 with 8 heads would give 36 and leave 2
    // channels over, and the reshape into heads would no longer match the element count.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return REFUSE("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                      hp.enc_n_heads);
    }
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
        return REFUSE("moonshine: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return REFUSE("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                      hp.dec_n_heads);
    }
    // The rotary test below also relies on this, as it takes the decoder width for both head
    // counts.
    if (hp.enc_d_model != hp.dec_d_model) {
        return REFUSE("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                      hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu") {
        return REFUSE("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                      hp.enc_activation.c_str());
    }
    // gated_ffn has the silu gate built into its node and does not look at this string, so another
    // activation would be computed wrongly without notice.
    if (hp.dec_activation != "silu") {
        return REFUSE("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                      hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return REFUSE(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
            "lm_head tensor)");
    }
    if (hp.attention_bias) {
        return REFUSE(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias "
            "slots)");
    }
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and the negation makes the test true.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return REFUSE("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
    }
    // ggml's rope never ends on a rotary width of 0, so every head must rotate at least one pair.
    for (const int heads : {hp.enc_n_heads, hp.dec_n_heads}) {
        const int head_dim = hp.dec_d_model / heads;
        // This must stay the same formula as in make_heads. For a 36-wide head a factor of 0.05
        // gives 1.8, cut to 1 and then to 0, which is refused; 0.06 gives 2.16, cut to 2, which
        // passes.
        if ((static_cast<int>(static_cast<float>(head_dim) * hp.partial_rotary_factor) & ~1) < 2) {
            return REFUSE("moonshine: partial_rotary_factor=%g rotates no pair of a %d-wide head",
                          static_cast<double>(hp.partial_rotary_factor), head_dim);
        }
    }
    if (hp.frontend_type != "raw") {
        return REFUSE("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return REFUSE("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    // Must come before the channel test and the loop at the end, which index entries 0 to 2
    // without looking at the sizes.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return REFUSE(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const auto & c = hp.conv_channels;
    // Only the outer channels are tied to the model width; the middle one is free. With a width of
    // 288, [288, 576, 288] passes and [288, 576, 576] does not.
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return REFUSE("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                      c[2], hp.enc_d_model);
    }
    if (hp.groupnorm_num_groups != 1) {
        return REFUSE("moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                      hp.groupnorm_num_groups);
    }
    // Reading has already limited the ids from above by the vocabulary size; this closes the lower
    // end, where -1 is the value of a field that was not set.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return REFUSE("moonshine: special token IDs must be set");
    }
    // A model file is untrusted: kernels and strides must be usable before any graph is sized by them,
    // and the hidden conv width must be positive before tensors of that width are bound.
    for (size_t i = 0; i < 3; ++i) {
        if (hp.conv_kernel_sizes[i] < 1 || hp.conv_strides[i] < 1 || c[i] < 1) {
            return REFUSE("moonshine: conv stem layer %zu has a non-positive kernel, stride or width", i);
        }
    }
    return MURMEX_STATUS_OK;
}

#undef REFUSE

} // namespace

// A null file is reported as a bad argument, apart from the load errors of a bad model. The
// relations are checked only when all keys were read, and a reader's failure is returned with its
// own status.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_status status = read_keys(gguf, hp);
    return status != MURMEX_STATUS_OK ? status : check(hp);
}

} // namespace murmex::moonshine
