/*
 * Turns the key-value section of a GGUF file into the hyper-parameters the diarizer runs on.
 * read_hparams comes first: it range-checks single keys, then the relations between them, and last
 * the stream settings. fastconformer_hparams and frontend_config only copy fields and add
 * constants; they check nothing, so they rely on a record that read_hparams accepted.
 */
#include "arch/sortformer/sortformer.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::sortformer {

namespace {

// Every size the graphs index with stays far below int32 overflow.
constexpr int64_t max_size = 1 << 16;

} // namespace

// Values are written into hp while the keys are read, so after a failure hp may be partly filled
// and must not be used.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, family_name);
    // The compression divides by the speaker count; the chunk arithmetic assumes 8x subsampling.
    kv.u32("stt.sortformer.max_speakers", hp.max_speakers, between(1, 64))
        .u32("stt.sortformer.frame_hop", hp.frame_hop, between(1, max_size))
        .u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers, between(0, 256))
        .u32("stt.sortformer.encoder.d_model", hp.enc_d_model, between(2, max_size))
        .u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads, between(1, max_size))
        .u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff, between(1, max_size))
        .u32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel, between(1, 1023))
        .u32("stt.sortformer.encoder.subsampling_factor", hp.enc_subsampling_factor, between(8, 8))
        .u32("stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels, between(1, max_size))
        .u32("stt.sortformer.encoder.feat_in", hp.enc_feat_in, between(1, max_size))
        .u32("stt.sortformer.encoder.pos_emb_max_len", hp.enc_pos_emb_max_len, between(1, 1 << 24))
        .str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type)
        .u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers, between(0, 256))
        .u32("stt.sortformer.transformer.d_model", hp.tf_d_model, between(1, max_size))
        .u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads, between(0, max_size))
        .u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff, between(1, max_size))
        .str("stt.sortformer.transformer.activation", hp.tf_activation)
        .bool_or("stt.sortformer.transformer.pre_ln", false, hp.tf_pre_ln)
        .u32("stt.frontend.num_mels", hp.num_mels, between(1, 4096))
        .u32("stt.frontend.sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("stt.frontend.n_fft", hp.n_fft, between(1, max_size))
        .u32("stt.frontend.win_length", hp.win_length, between(1, max_size))
        .u32("stt.frontend.hop_length", hp.hop_length, between(1, max_size))
        .str("stt.frontend.window", hp.window)
        .str("stt.frontend.normalize", hp.normalize)
        .f32("stt.frontend.dither", hp.dither)
        .f32("stt.frontend.pre_emphasis", hp.pre_emphasis, {-1.0, 1.0})
        .u32("stt.sortformer.stream.chunk_len", hp.stream_chunk_len, between(0, max_size))
        .u32("stt.sortformer.stream.spkcache_len", hp.stream_spkcache_len, between(0, max_size))
        .u32("stt.sortformer.stream.fifo_len", hp.stream_fifo_len, between(0, max_size))
        .u32("stt.sortformer.stream.spkcache_update_period", hp.stream_update_period, between(0, max_size));
    // The reader is asked once, after the whole chain; the checks below may then assume that the
    // values lie in the ranges given above.
    if (!kv.ok()) {
        return kv.status();
    }
    // The range above lets tf_n_heads be 0, so zero is tested first and never reaches the
    // remainder. Each head needs an equal whole share: 192 over 8 heads gives 24, while 192 over 7
    // leaves 3 and is refused.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        log(MURMEX_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
            hp.tf_n_heads);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.tf_pre_ln) {
        log(MURMEX_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The convolution module pads (kernel - 1) / 2 on each side, which keeps the length only for odd kernels.
    if (hp.enc_conv_kernel % 2 == 0) {
        log(MURMEX_LOG_ERROR, "sortformer: encoder conv_kernel %d must be odd", hp.enc_conv_kernel);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // enc_n_heads is at least 1 by its range, so no zero test is needed here. The width must also
    // be even: 9 over 3 heads divides evenly yet is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0 || hp.enc_d_model % 2 != 0) {
        log(MURMEX_LOG_ERROR, "sortformer: encoder d_model %d not divisible by n_heads %d (or odd)",
            hp.enc_d_model, hp.enc_n_heads);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // 80 and 128 bins pass; 100 leaves a remainder of 4 and is refused.
    if (hp.num_mels % 8 != 0) {
        log(MURMEX_LOG_ERROR, "sortformer: num_mels %d not divisible by 8", hp.num_mels);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The file's stream values must serve the chunk loop as they stand.
    if (check_stream_config(resolve_file_stream_config(hp), hp.max_speakers, "model file") !=
        MURMEX_STATUS_OK) {
        // A bad stream value counts as a fault of the file here, so the checker's own status is
        // replaced by the load error.
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    return MURMEX_STATUS_OK;
}

// Sizes come from the file, while scaling, contexts and the norm type are constants. Fields not
// set here keep the defaults of the parakeet record.
parakeet::HParams fastconformer_hparams(const HParams & hp) {
    parakeet::HParams fc;
    fc.n_layers = hp.enc_n_layers;
    fc.d_model = hp.enc_d_model;
    fc.n_heads = hp.enc_n_heads;
    fc.conv_kernel = hp.enc_conv_kernel;
    fc.subsampling_factor = hp.enc_subsampling_factor;
    // The streaming path applies this scaling itself, multiplying its input by the square root of
    // the model width, so the two must agree.
    fc.xscaling = true;
    fc.att_context_left = -1;
    fc.att_context_right = -1;
    fc.att_context_style = parakeet::att_style_regular;
    fc.conv_context_left = -1;
    fc.conv_context_right = -1;
    fc.conv_norm_type = 0;
    fc.num_mels = hp.num_mels;
    return fc;
}

// Band limits, window shape, padding mode and frame-count rounding are constants here; the sizes,
// sample rate, pre-emphasis and normalisation follow the file.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    c.normalize = hp.normalize;
    c.ceil_frame_count = true;
    return c;
}

} // namespace murmex::sortformer
