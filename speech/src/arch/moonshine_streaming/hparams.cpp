/*
 * Reads the model's hyperparameters from GGUF metadata and refuses a file whose values the graph
 * builders cannot handle. read_hparams first runs read_keys, which bounds each integer as it is
 * read, and then check, which compares fields with one another; check relies on those bounds.
 * max_audio_ms derives the longest accepted input from the finished values. On failure the HParams
 * may be partly filled and should be dropped.
 */
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/decoder.h"

#include "core/kv_readers.h"
#include "core/log.h"

#include <algorithm>
#include <limits>

namespace murmex::moonshine_streaming {
namespace {

const char * const tag = family_name;

// Logs the reason and refuses the file; a macro so the format is checked against its arguments.
#define REFUSE(...) (log(MURMEX_LOG_ERROR, __VA_ARGS__), MURMEX_STATUS_GGUF_LOAD_ERROR)

// Sizes far beyond every released model; a file past them is refused before anything is sized by it.
constexpr int64_t max_layers = 1024;
// Two widths at this limit multiply to 2^32, more than 32 bits hold, so products of them need
// 64-bit arithmetic.
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
// The decoder cache holds one row per position, and the position table one row per encoder frame.
constexpr int64_t max_positions = 1 << 16;
// One input frame is at most a second of audio.
constexpr int64_t max_frame_len = 16000;
constexpr int64_t max_pad_multiple = 256;
// Finite and above zero.
constexpr KvFloatBound positive = {std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::max()};

// Reads in three groups, because the bounds of the second depend on sizes from the first, and the
// third uses full key names without the family prefix.
murmex_status read_keys(const gguf_context * g, HParams & hp) {
    KvReader kv(g, tag, "stt.moonshine_streaming.");
    // The order of this chain matters: the n_kv_heads defaults use the n_heads value stored by an
    // earlier call. C++17 evaluates each call before the arguments of the next one, so the default
    // sees the value just read.
    kv.u32("encoder.n_layers", hp.enc_n_layers, between(1, max_layers))
        .u32("encoder.d_model", hp.enc_d_model, between(1, max_width))
        .u32("encoder.n_heads", hp.enc_n_heads, between(1, max_width))
        .u32_or("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads, between(1, max_width))
        .u32("encoder.head_dim", hp.enc_head_dim, between(1, max_width))
        .u32("encoder.ffn_dim", hp.enc_ffn_dim, between(1, max_width))
        .str("encoder.activation", hp.enc_activation)
        .f32("encoder.frame_ms", hp.frame_ms)
        .u32("encoder.frame_len", hp.frame_len, between(1, max_frame_len))
        .u32("decoder.n_layers", hp.dec_n_layers, between(1, max_layers))
        .u32("decoder.d_model", hp.dec_d_model, between(1, max_width))
        .u32("decoder.n_heads", hp.dec_n_heads, between(1, max_width))
        .u32_or("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads, between(1, max_width))
        .u32("decoder.head_dim", hp.dec_head_dim, between(1, max_width))
        .u32("decoder.ffn_dim", hp.dec_ffn_dim, between(1, max_width))
        .str("decoder.activation", hp.dec_activation)
        .u32("decoder.vocab_size", hp.vocab_size, between(1, max_vocab))
        .u32("decoder.max_position_embeddings", hp.max_position_embeddings, between(1, max_positions))
        .bool_or("decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
    // Going on after a failure would build the next bounds from sizes that may still be 0.
    if (!kv.ok()) {
        return kv.status();
    }
    // Window reaches and token ids are bounded by the sizes read above.
    kv.int_array("encoder.sliding_windows", hp.sliding_windows, between(0, hp.max_position_embeddings))
        .u32("bos_token_id", hp.bos_token_id, below(hp.vocab_size))
        .u32("eos_token_id", hp.eos_token_id, below(hp.vocab_size))
        .u32("pad_token_id", hp.pad_token_id, below(hp.vocab_size))
        .u32("decoder_start_token_id", hp.decoder_start_token_id, below(hp.vocab_size))
        .f32_or("partial_rotary_factor", 0.8f, hp.partial_rotary_factor)
        .f32_or("rope_theta", 10000.0f, hp.rope_theta, positive)
        .bool_or("attention_bias", false, hp.attention_bias)
        .u32_or("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of,
                between(0, max_pad_multiple))
        .f32_or("cmvn_eps", 1e-6f, hp.cmvn_eps, positive)
        .u32_or("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size, between(1, max_width))
        .bool_or("adapter_has_proj", false, hp.adapter_has_proj);
    if (!kv.ok()) {
        return kv.status();
    }
    KvReader general(g, tag);
    general.str("stt.frontend.type", hp.frontend_type)
        .u32("stt.frontend.sample_rate", hp.sample_rate, between(1, 1 << 20))
        .bool_or("stt.capability.lang_detect", false, hp.cap_lang_detect)
        .bool_or("stt.capability.translate", false, hp.cap_translate)
        .bool_or("stt.capability.timestamps", false, hp.cap_timestamps)
        .bool_or("stt.capability.streaming", true, hp.cap_streaming);
    return general.status();
}

murmex_status check(const HParams & hp) {
    // The readers bounded every size to at least 1; products are taken in 64 bits so a wrapped one
    // cannot pass.
    const int64_t enc_inner = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    // The encoder may be wider than its heads together, since its output projection maps back to
    // d_model; the decoder test below demands equality. In 32 bits 65536 heads of 65536 would wrap
    // to 0 and pass this test.
    if (hp.enc_d_model < enc_inner) {
        return REFUSE("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                      hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    }
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim) {
        return REFUSE("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                      hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    }
    // The activations are built into the graphs, with the encoder's as gelu_erf, so another name
    // here would load but compute something else.
    if (hp.enc_activation != "gelu") {
        return REFUSE("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                      hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return REFUSE("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                      hp.dec_activation.c_str());
    }
    if (hp.tie_word_embeddings) {
        return REFUSE(
            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
            "separate proj_out.weight)");
    }
    if (hp.attention_bias) {
        // The encoder's q, k, v and output projections are plain matrix products, and the layer
        // structs have no tensors for their biases.
        return REFUSE("moonshine_streaming: attention_bias=true is not supported");
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return REFUSE("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
    }
    // ggml's rope never ends on a rotary width of 0.
    if (rotary_dims(hp) < 2) {
        return REFUSE("moonshine_streaming: partial_rotary_factor=%g rotates no pair of a decoder head",
                      static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return REFUSE("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                      hp.frontend_type.c_str());
    }
    // max_audio_ms counts 16 samples per millisecond and the model advertises 16000 Hz as its
    // native rate, so both depend on this test.
    if (hp.sample_rate != 16000) {
        return REFUSE("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    // One (left, right) pair per layer: 6 layers need 12 entries. The comparison stops later code
    // from reading past the array.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        return REFUSE("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                      hp.sliding_windows.size(), hp.enc_n_layers);
    }
    // The key is optional and defaults to d_model, so this can fail just for a file that states a
    // different value.
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return REFUSE("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                      hp.encoder_hidden_size, hp.enc_d_model);
    }
    return MURMEX_STATUS_OK;
}

#undef REFUSE

} // namespace

murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const murmex_status status = read_keys(gguf, hp);
    // Cross-field checks wait for a complete read; otherwise they would report unread zeros in
    // place of the real cause.
    return status != MURMEX_STATUS_OK ? status : check(hp);
}

int64_t max_audio_ms(const HParams & hp) {
    const int64_t positions = hp.max_position_embeddings;
    // Unfilled hyperparameters yield 0, not a negative or meaningless length.
    if (positions < 1 || hp.frame_len < 1) {
        return 0;
    }
    // An encoder frame spans 4 input frames of frame_len samples at 16 kHz.
    const int64_t frames_ms = positions * 4 * hp.frame_len / 16;
    // With 4096 positions and a frame_len of 80 the frames reach 4096 * 4 * 80 / 16 = 81920 ms,
    // well below the 1024000 ms cap. The cap takes over once frame_len exceeds 1000, where one
    // encoder frame spans more than 250 ms. At the limits the reader allows, the product passes
    // 2^31, hence the 64-bit type.
    return std::min(250 * positions, frames_ms);
}

} // namespace murmex::moonshine_streaming
