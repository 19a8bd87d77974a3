// The model file's settings of the GigaAM family, in the order they are read, and the shapes the graph
// and the decoders can serve.
#include "arch/gigaam/gigaam.h"

#include "core/kv_readers.h"
#include "core/log.h"

namespace murmex::gigaam {
namespace {

// Fills an HParams from the metadata of a GGUF file and refuses the file when a value, or a
// combination of values, cannot be served. read_hparams settles the head kind first, because
// read_head picks its keys by it and check_shapes tests it again; the encoder is read before the
// head because the CTC input width is compared with d_model. The first status that is not OK ends
// the load, so check_shapes sees only values that passed the earlier checks. The struct is written
// in place, so after a failure it may be partly filled.
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Bounds far beyond every released model, so nothing is sized by a corrupt value.
constexpr int64_t max_layers = 1024;
// 65536; d_ff may reach four times that, 262144, which still fits the int32_t fields.
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_kernel = 1024;
constexpr int64_t max_vocab = 1 << 24;
// Odd transform lengths take a direct O(n^2) sum; the frame buffers are sized by n_fft.
constexpr int64_t max_fft = 65536;

// The text is pasted in front of "=value", so callers can pass a phrase: "unsupported even
// conv_kernel=4". Returning the error lets a check log and leave in one statement.
murmex_status refuse(const char * what, int32_t value) {
    log(MURMEX_LOG_ERROR, "gigaam: unsupported %s=%d", what, value);
    return gguf_error;
}

murmex_status read_encoder(const gguf_context * ctx, HParams & hp) {
    KvReader enc(ctx, family_name, "stt.gigaam.encoder.");
    // Zero heads reach the invariant's own message below.
    enc.u32("n_layers", hp.n_layers, between(0, max_layers))
        .u32("d_model", hp.d_model, between(1, max_width))
        .u32("n_heads", hp.n_heads, between(0, max_width))
        .u32("d_ff", hp.d_ff, between(1, 4 * max_width))
        .u32("conv_kernel", hp.conv_kernel, between(1, max_kernel))
        .u32("subsampling_factor", hp.subsampling_factor, at_least(0))
        .u32("subs_kernel_size", hp.subs_kernel_size, between(1, max_kernel))
        .u32("pos_emb_max_len", hp.pos_emb_max_len, at_least(0))
        .u32("feat_in", hp.feat_in, between(1, max_width))
        .str("self_attention_model", hp.self_attention_model)
        .str("conv_norm_type", hp.conv_norm_type);
    // Must come before the checks below, which would otherwise judge fields that may not have been
    // read.
    if (!enc.ok()) {
        return enc.status();
    }
    // The test for n_heads < 1 has to stand first, since it keeps the modulo from dividing by
    // zero. With d_model 768, 16 heads pass (48 each), while 10 heads leave a remainder of 8 and
    // are refused. check_shapes divides by n_heads relying on this.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        log(MURMEX_LOG_ERROR, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
            hp.n_heads);
        return gguf_error;
    }
    if (hp.self_attention_model != "rotary") {
        log(MURMEX_LOG_ERROR, "gigaam: unsupported self_attention_model=%s (expected rotary)",
            hp.self_attention_model.c_str());
        return gguf_error;
    }
    if (hp.conv_norm_type != "layer_norm") {
        log(MURMEX_LOG_ERROR, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
            hp.conv_norm_type.c_str());
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

// Reads only the keys of the file's own head, so the other head's fields keep their HParams
// defaults. Anything that is not CTC is read as a transducer.
murmex_status read_head(const gguf_context * ctx, HParams & hp) {
    if (hp.head_kind == head_ctc) {
        KvReader head(ctx, family_name, "stt.gigaam.head.");
        head.u32("feat_in", hp.ctc_feat_in, between(0, max_width))
            .u32("num_classes", hp.ctc_num_classes, between(1, max_vocab));
        if (!head.ok()) {
            return head.status();
        }
        // The range above lets 0 through, but d_model is at least 1, so a zero width ends here
        // with both numbers in the message.
        if (hp.ctc_feat_in != hp.d_model) {
            log(MURMEX_LOG_ERROR, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in,
                hp.d_model);
            return gguf_error;
        }
        return MURMEX_STATUS_OK;
    }
    KvReader pred(ctx, family_name, "stt.gigaam.predictor.");
    pred.u32("hidden", hp.pred_hidden, between(1, max_width))
        .u32("n_layers", hp.pred_n_layers, between(0, max_layers))
        .u32("vocab", hp.pred_vocab, between(1, max_vocab));
    KvReader joint(ctx, family_name, "stt.gigaam.joint.");
    // After a predictor failure the joint keys are not read at all.
    if (pred.ok()) {
        joint.u32("hidden", hp.joint_hidden, between(1, max_width))
            .u32("num_classes", hp.joint_num_classes, between(1, max_vocab))
            .str("activation", hp.joint_activation);
    }
    if (!pred.ok() || !joint.ok()) {
        return gguf_error;
    }
    // An id chosen by the joint is fed back to the predictor, so both must count the same set of
    // ids.
    if (hp.pred_vocab != hp.joint_num_classes) {
        log(MURMEX_LOG_ERROR, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
            hp.joint_num_classes);
        return gguf_error;
    }
    return MURMEX_STATUS_OK;
}

// Only center has a fallback, false. A sample_rate of 0 passes the range, so code that divides by
// it has to test it first, as warn_long_audio does.
murmex_status read_frontend(const gguf_context * ctx, HParams & hp) {
    KvReader fe(ctx, family_name, "stt.frontend.");
    fe.str("type", hp.frontend_type)
        .u32("num_mels", hp.num_mels, between(1, max_width))
        .u32("sample_rate", hp.sample_rate, between(0, 1 << 20))
        .u32("n_fft", hp.n_fft, between(1, max_fft))
        .u32("win_length", hp.win_length, between(1, max_fft))
        .u32("hop_length", hp.hop_length, between(1, max_fft))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .f32("dither", hp.dither)
        .f32("pre_emphasis", hp.pre_emphasis)
        .f32("f_min", hp.f_min)
        .f32("f_max", hp.f_max)
        .bool_or("center", false, hp.center)
        .str("mel_norm", hp.mel_norm)
        .f32("log_clamp_min", hp.log_clamp_min)
        .f32("log_clamp_max", hp.log_clamp_max);
    return fe.status();
}

// Shapes the key list leaves open but the graph, the front end or the decoders cannot serve: each would
// fail every run, abort inside ggml or decode silently wrong, so the file is refused here.
murmex_status check_shapes(const HParams & hp) {
    if (hp.win_length > hp.n_fft) {
        log(MURMEX_LOG_ERROR, "gigaam: win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
        return gguf_error;
    }
    if (hp.feat_in != hp.num_mels) {
        log(MURMEX_LOG_ERROR, "gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in,
            hp.num_mels);
        return gguf_error;
    }
    // An odd kernel k can be padded by (k - 1) / 2 on both sides; at stride 2 that turns f frames
    // into (f - 1) / 2 + 1, the count upload_stage_mask works with.
    if (hp.subs_kernel_size % 2 == 0) {
        return refuse("even subs_kernel_size", hp.subs_kernel_size);
    }
    if (hp.conv_kernel % 2 == 0) {
        return refuse("even conv_kernel", hp.conv_kernel);
    }
    // Rotary embedding turns the values of a head in pairs, so the width must be even: 768 / 16 =
    // 48 passes, 6 / 2 = 3 does not.
    if ((hp.d_model / hp.n_heads) % 2 != 0) {
        return refuse("odd head width", hp.d_model / hp.n_heads);
    }
    // Tied to the head kind because a CTC file never sets pred_n_layers.
    if (hp.head_kind == head_rnnt && hp.pred_n_layers != 1) {
        return refuse("predictor.n_layers (only one LSTM layer is decoded)", hp.pred_n_layers);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Clears what an earlier read left behind, which matters for the fields of the head kind that
    // is not read.
    hp = HParams{};
    std::string kind;
    if (const murmex_status s = kv_require_string(ctx, "stt.gigaam.head_kind", family_name, kind);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (kind == "rnnt") {
        hp.head_kind = head_rnnt;
    } else if (kind == "ctc") {
        hp.head_kind = head_ctc;
    } else {
        log(MURMEX_LOG_ERROR, "gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
        return gguf_error;
    }
    murmex_status s = read_encoder(ctx, hp);
    if (s != MURMEX_STATUS_OK || (s = read_head(ctx, hp)) != MURMEX_STATUS_OK ||
        (s = read_frontend(ctx, hp)) != MURMEX_STATUS_OK) {
        return s;
    }
    return check_shapes(hp);
}

} // namespace murmex::gigaam
