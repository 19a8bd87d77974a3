// The model file's settings of the Granite Speech NAR family, their checks and the longest audio.
#include "arch/granite_nar/granite_nar.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::granite_nar {
namespace {

constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model; every shape product of two of them fits in 64 bits.
constexpr int64_t max_layers = 1024;
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
constexpr int64_t max_kernel = 1024;
constexpr int64_t max_samples = 1 << 20;
constexpr int64_t max_positions = 1 << 24;
// Far inside the range of a float, so a value that passes does not turn into infinity when stored
// as one.
constexpr KvFloatBound finite = {-1e30, 1e30};

// Logs and returns the load error in one expression, so a failed check can leave with a single
// return.
murmex_status refuse(const char * fmt, auto... args) {
    log(MURMEX_LOG_ERROR, fmt, args...);
    return gguf_error;
}

// The checks the graphs rely on; each refusal names the faulty setting.
murmex_status check(const HParams & hp) {
    // Each captured layer feeds one encoder input of the projector. The count was read with a
    // lower bound of 1, so the cast to an unsigned size cannot wrap.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size()) {
        return refuse("granite_nar: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                      hp.prj_num_encoder_layers, hp.layer_indices.size());
    }
    // Audio and token embeddings are concatenated into one sequence, which needs equal widths.
    if (hp.dec_hidden != hp.llm_dim) {
        return refuse("granite_nar: dec_hidden (%d) != prj_llm_dim (%d)", hp.dec_hidden, hp.llm_dim);
    }
    // The self-conditioning and its blank probabilities follow block L / 2, which needs two blocks.
    if (hp.enc_layers < 2) {
        return refuse("granite_nar: encoder has %d block(s); at least 2 are needed", hp.enc_layers);
    }
    // An odd kernel pads both sides equally, 7 and 7 for a width of 15, and so keeps the number of
    // frames unchanged.
    if (hp.conv_kernel_size % 2 == 0) {
        return refuse("granite_nar: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                      hp.conv_kernel_size);
    }
    // Frames of one block lie up to context_size - 1 apart. A context of 200 needs relative
    // positions up to 199.
    if (hp.max_pos_emb < hp.context_size - 1) {
        return refuse("granite_nar: max_pos_emb %d is below context_size - 1 (%d)", hp.max_pos_emb,
                      hp.context_size - 1);
    }
    // compute_features stacks two frames per row, so another width would not match the first
    // linear layer.
    if (hp.input_dim != 2 * hp.num_mels) {
        return refuse("granite_nar: encoder.input_dim %d != 2 x num_mels (%d)", hp.input_dim,
                      2 * hp.num_mels);
    }
    if (hp.prj_encoder_dim != hp.enc_hidden) {
        return refuse("granite_nar: projector.encoder_dim %d != encoder.hidden %d", hp.prj_encoder_dim,
                      hp.enc_hidden);
    }
    // The reader lets a rate of 0 through. Testing it first refuses it here and keeps the
    // remainder from dividing by zero.
    if (hp.downsample_rate < 1 || hp.block_size % hp.downsample_rate != 0) {
        return refuse("granite_nar: downsample_rate %d does not divide block_size %d", hp.downsample_rate,
                      hp.block_size);
    }
    // The attention product broadcasts key/value heads over query heads, which works for whole
    // multiples only. The reader's lower bound of 1 keeps this remainder defined.
    if (hp.dec_heads % hp.dec_kv_heads != 0) {
        return refuse("granite_nar: text.n_heads %d is not a multiple of text.n_kv_heads %d", hp.dec_heads,
                      hp.dec_kv_heads);
    }
    // Rotary positions turn pairs of channels.
    if (hp.dec_head_dim % 2 != 0) {
        return refuse("granite_nar: text.head_dim %d is odd; rotary positions need pairs", hp.dec_head_dim);
    }
    // Without a BPE head every run would be an empty success.
    if (hp.bpe_vocab < 1) {
        return refuse("granite_nar: the model file has no BPE-CTC head (bpe_output_dim 0)");
    }
    // With the blank at 0 the head's ids are the vocabulary's shifted by one.
    const int64_t emit_limit = int64_t{hp.vocab_size} + (hp.bpe_blank_id == 0 ? 1 : 0);
    // For a vocabulary of 1000 pieces, a head with blank 0 may have 1001 classes, since ids 1 to
    // 1000 map to pieces 0 to 999. With the blank elsewhere the limit is 1000.
    if (hp.bpe_vocab > emit_limit) {
        return refuse("granite_nar: bpe_output_dim %d can emit ids beyond the %d-piece vocabulary",
                      hp.bpe_vocab, hp.vocab_size);
    }
    // The fallback blank of 0 passes, as the head is known to have at least one class by now.
    if (hp.bpe_blank_id >= hp.bpe_vocab) {
        return refuse("granite_nar: bpe_blank_id %d is not below bpe_output_dim %d", hp.bpe_blank_id,
                      hp.bpe_vocab);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Converts the decoder's position limit into milliseconds of audio. With block_size 15,
// downsample_rate 5, 4096 positions, a hop of 160 and 16000 samples per second, q is 3, 3840 / 3 =
// 1280 windows fit, and 15 * 160 * 1280 * 2000 / 16000 gives 384000 ms. A result of 0 means that
// no limit could be worked out.
int64_t max_audio_ms(const HParams & hp) {
    const int64_t w = hp.block_size;
    const int64_t d = hp.downsample_rate;
    int64_t q = 0;
    if (d <= 0 && w > 0) {
        q = 3;
    } else if (w > 0 && w >= d) {
        q = w / d;
    }
    // Guards the divisions below and the subtraction of 256, which would leave no positions for
    // audio.
    if (q <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.max_positions <= 256) {
        return 0;
    }
    // Rounds down, because a window that only partly fits still needs all of its q positions.
    const int64_t windows = (int64_t{hp.max_positions} - 256) / q;
    int64_t product = 0;
    // The factor 2000 joins two hops per encoder frame with 1000 ms per second. Dividing by the
    // sample rate comes last to avoid rounding early, so the product gets large: the top of the
    // allowed ranges gives 2^16 * 2^20 * 2^24 = 2^60 before this factor, which then exceeds 64
    // bits.
    if (__builtin_mul_overflow(w, int64_t{hp.hop_length}, &product) ||
        __builtin_mul_overflow(product, windows, &product) ||
        __builtin_mul_overflow(product, int64_t{2000}, &product)) {
        return 0;
    }
    return product / hp.sample_rate;
}

// Reads the settings section by section, then checks how they relate. After an error hp may be
// partly filled and should not be used.
murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader enc(ctx, family_name, "stt.granite_nar.encoder.");
    // The lower bounds matter as much as the upper ones: fields that later serve as divisors or
    // tensor sizes start at 1.
    enc.u32("n_layers", hp.enc_layers, between(1, max_layers))
        .u32("hidden", hp.enc_hidden, between(1, max_width))
        .u32("n_heads", hp.enc_heads, between(1, max_width))
        .u32("head_dim", hp.enc_head_dim, between(1, max_width))
        .u32("input_dim", hp.input_dim, between(1, max_width))
        .u32("output_dim", hp.char_vocab, between(1, max_vocab))
        .u32("bpe_output_dim", hp.bpe_vocab, between(0, max_vocab))
        .u32("bpe_pool_window", hp.bpe_pool_window, between(1, max_width));
    if (!enc.ok()) {
        return enc.status();
    }
    // A missing blank id is reported and taken as 0.
    KvReader blank(ctx, family_name, "stt.granite_nar.encoder.");
    // A reader of its own keeps a failure here out of enc, which is used again below and would
    // otherwise report the whole section as failed.
    blank.u32("bpe_blank_id", hp.bpe_blank_id, between(0, max_vocab));
    if (!blank.ok()) {
        hp.bpe_blank_id = 0;
    }
    enc.u32("self_cond_layer", hp.self_cond_layer, between(0, max_layers))
        .u32("feedforward_mult", hp.feedforward_mult, between(1, max_width))
        .u32("conv_kernel_size", hp.conv_kernel_size, between(1, max_kernel))
        .u32("conv_expansion", hp.conv_expansion, between(1, max_width))
        .u32("max_pos_emb", hp.max_pos_emb, between(1, max_width))
        .u32("context_size", hp.context_size, between(1, max_width));
    if (!enc.ok()) {
        return enc.status();
    }
    // Cleared first, so that a reused record does not keep entries from an earlier file.
    hp.layer_indices.clear();
    const int found = kv_try_i32_array(ctx, "stt.granite_nar.encoder.layer_indices", hp.layer_indices);
    if (found == 2) {
        return refuse("%s: encoder.layer_indices wrong type", family_name);
    }
    if (found == 0) {
        // A missing list means the last block alone. The check at the end then accepts only a
        // projector that expects one encoder layer.
        hp.layer_indices = {-1};
    }
    KvReader prj(ctx, family_name, "stt.granite_nar.projector.");
    // Zero projector layers are allowed. A downsample_rate of 0 passes here as well and is refused
    // later with a message that names block_size.
    prj.u32("n_layers", hp.prj_layers, between(0, max_layers))
        .u32("hidden", hp.prj_hidden, between(1, max_width))
        .u32("mlp_ratio", hp.prj_mlp_ratio, between(1, max_width))
        .u32("n_heads", hp.prj_heads, between(1, max_width))
        .u32("encoder_dim", hp.prj_encoder_dim, between(1, max_width))
        .u32("num_encoder_layers", hp.prj_num_encoder_layers, between(1, max_layers))
        .u32("block_size", hp.block_size, between(1, max_width))
        .u32("downsample_rate", hp.downsample_rate, between(0, max_width))
        .u32("llm_dim", hp.llm_dim, between(1, max_width))
        .f32("layernorm_eps", hp.prj_eps, norm_epsilon)
        .bool_or("attn_bias", true, hp.prj_attn_bias)
        .bool_or("mlp_bias", true, hp.prj_mlp_bias);
    KvReader top(ctx, family_name, "stt.granite_nar.");
    top.bool_or("scale_projected_embeddings", true, hp.scale_projected);
    KvReader text(ctx, family_name, "stt.granite_nar.text.");
    text.u32("n_layers", hp.dec_layers, between(1, max_layers))
        .u32("hidden", hp.dec_hidden, between(1, max_width))
        .u32("intermediate", hp.dec_intermediate, between(1, max_width))
        .u32("n_heads", hp.dec_heads, between(1, max_width))
        .u32("n_kv_heads", hp.dec_kv_heads, between(1, max_width))
        .u32("head_dim", hp.dec_head_dim, between(1, max_width))
        .str("hidden_act", hp.hidden_act)
        .f32("rms_norm_eps", hp.rms_eps, norm_epsilon)
        .f32("rope_theta", hp.rope_theta, {1.0, 1e12})
        .u32("max_position_embeddings", hp.max_positions, between(1, max_positions))
        .bool_or("tie_word_embeddings", true, hp.tie_embeddings)
        .u32("vocab_size", hp.vocab_size, between(1, max_vocab))
        .f32("embedding_multiplier", hp.embedding_multiplier, finite)
        .f32("logits_scaling", hp.logits_scaling, finite)
        .f32("attention_multiplier", hp.attention_multiplier, finite)
        .f32("residual_multiplier", hp.residual_multiplier, finite)
        .u32("bos_id", hp.bos_id, between(0, max_vocab))
        .u32("eos_id", hp.eos_id, between(0, max_vocab))
        .u32("pad_id", hp.pad_id, between(0, max_vocab));
    KvReader fe(ctx, family_name, "stt.frontend.");
    fe.str("type", hp.frontend_type)
        .u32("sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("num_mels", hp.num_mels, between(1, max_width))
        .u32("n_fft", hp.n_fft, between(1, max_samples))
        .u32("win_length", hp.win_length, between(1, max_samples))
        .u32("hop_length", hp.hop_length, between(1, max_samples))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .str_or("pad_mode", "reflect", hp.pad_mode)
        .str_or("mel_norm", "htk", hp.mel_norm);
    // These four sections are read in full before their state is tested, whereas the encoder
    // section returns at its first failed group.
    if (!prj.ok() || !top.ok() || !text.ok() || !fe.ok()) {
        return gguf_error;
    }
    hp.ctc_chars.clear();
    // A wrong type is refused, but a missing list is accepted and leaves ctc_chars empty.
    if (kv_try_string_array(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == 2) {
        return refuse("%s: ctc_chars wrong type", family_name);
    }
    // Has to come last: it compares fields across sections, such as the encoder's input_dim with
    // the front end's num_mels, and takes remainders by values whose ranges the readers have
    // already confirmed.
    return check(hp);
}

} // namespace murmex::granite_nar
