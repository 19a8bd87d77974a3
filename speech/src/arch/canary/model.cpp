// Loading a Canary model file, the family's ops table, and session creation.
#include "arch/canary/model.h"

#include "arch/canary/prompt.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <cmath>

namespace murmex::canary {
namespace {

constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Family defaults, set before load_into passes the same record to read_capability_flags. The
// feature bits are added with OR, so bits already set on the model survive.
void set_capabilities(CanaryModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 1;
    m.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_PNC;
}

// Window and normalization are constants because validate has accepted only "hann" and
// "per_feature" by now. The filterbank and window tables are not set here; load_into fills them
// before it builds the frontend.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    c.global_log_mel_max = 1.5f;
    return c;
}

// Needs both the loaded vocabulary and the read hparams, and settles the begin and end ids that
// read_hparams leaves alone. A vocabulary without pieces skips the size comparison.
murmex_status check_tokenizer(CanaryModel & m) {
    const HParams & hp = m.hparams;
    const auto pieces = static_cast<int64_t>(m.vocab.pieces.size());
    if (pieces > 0 && pieces != hp.vocab_size) {
        return log_fail(model_gguf_error, "canary: tokenizer vocab (%lld) != stt.canary.decoder.vocab_size (%d)",
                        static_cast<long long>(pieces), hp.vocab_size);
    }
    m.hparams.bos_id = m.vocab.bos_id;
    // The tokenizer's own end id wins, and the special-token id is the fallback. `hp` refers to
    // the same record as m.hparams, so the checks below see the new values.
    m.hparams.eos_id = m.vocab.eos_id >= 0 ? m.vocab.eos_id : hp.special.endoftext;
    if (m.hparams.eos_id < 0) {
        return log_fail(model_gguf_error, "canary: GGUF tokenizer has no eos_token_id and no "
                                    "stt.canary.special.endoftext_id \xE2\x80\x94 regenerate GGUF");
    }
    // Both become embedding rows.
    for (const int32_t id : {m.hparams.bos_id, m.hparams.eos_id}) {
        // Only the upper bound is tested: a negative end id was refused above, and a negative
        // begin id is let through.
        if (id >= hp.vocab_size) {
            return log_fail(model_gguf_error, "canary: tokenizer token id %d outside the vocabulary (%d)", id,
                            hp.vocab_size);
        }
    }
    return MURMEX_STATUS_OK;
}

// Metadata comes first, then the weights, then what is derived from them. A bad setting or a
// tokenizer mismatch therefore fails before load_model_weights is called.
murmex_status load_into(CanaryModel & m, GgufFile & file, const murmex_model_load_params & params) {
    m.variant = file.variant.empty() ? "canary" : file.variant;
    m.backend_name.clear();
    set_capabilities(m);
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_hparams(file.gguf, m.hparams); s != MURMEX_STATUS_OK) {
        return s;
    }
    const HParams & hp = m.hparams;
    // The family does not stream.
    m.capabilities.supports_streaming = 0;
    // The prefix feature needs the "canary2" prompt and a way to encode text: either single_sp or
    // language tables that survived read_language_tables.
    const bool prefix = hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
    if (prefix) {
        m.features |= MURMEX_FEATURE_TRANSCRIPT_PREFIX;
    } else {
        // The cast widens the flag before it is inverted, so the mask keeps the upper 32 bits of
        // the feature set.
        m.features &= ~static_cast<uint64_t>(MURMEX_FEATURE_TRANSCRIPT_PREFIX);
    }
    // Samples per encoder frame. With a subsampling factor of 8 and a hop of 160 that is 1280
    // samples, or 80 ms at 16000 Hz; 5000 positions then allow 400000 ms of audio. The bounds in
    // hparams.cpp keep the product within 64 bits, and a limit of 0 stands for no positional
    // bound.
    const int64_t frame_samples = int64_t{hp.subsampling_factor} * hp.hop_length;
    m.capabilities.max_audio_ms =
        hp.pos_emb_max_len > 0 ? int64_t{hp.pos_emb_max_len} * frame_samples * 1000 / hp.sample_rate : 0;
    m.frame_ms = static_cast<double>(frame_samples) * 1000.0 / hp.sample_rate;
    if (const murmex_status s = check_tokenizer(m); s != MURMEX_STATUS_OK) {
        return s;
    }

    // The lambdas capture m and hp by reference, so this record must not outlive the call.
    const WeightsLoad how = {"canary", "canary: ggml_backend_alloc_ctx_tensors failed",
                             [&](ggml_context * weights) { return bind_tensors(weights, hp, m.tensors); },
                             [&] { return product_weights(m.tensors); }};
    if (const murmex_status s =
            load_model_weights(m, file, &params, how, m.weights_ctx, m.backends, m.weights_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    FrontendConfig front = frontend_config(hp);
    // The expected table has one row per mel band over n_fft / 2 + 1 frequency bins: 80 bands with
    // an n_fft of 512 make 80 * 257 = 20560 values. Both tables have to be in `front` before
    // MelFrontend is constructed from it.
    if (const murmex_status s = read_optional_f32_table(m.weights_ctx, "frontend.mel_filterbank",
                                                        int64_t{hp.num_mels} * (hp.n_fft / 2 + 1), "canary",
                                                        front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_optional_f32_table(m.weights_ctx, "frontend.window", hp.win_length,
                                                        "canary", front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.frontend = std::make_unique<MelFrontend>(front);
    if (const murmex_status s = fold_batch_norms(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Collects the addresses of the layers' tensor fields, not the tensors, so the promotion can
    // point a layer at a replacement. The loop must take each layer by reference, and the layer
    // vector must not be resized while these addresses are in use.
    std::vector<ggml_tensor **> pointwise;
    for (ConformerLayerWeights & l : m.tensors.encoder.layers) {
        for (ggml_tensor ** slot : {&l.pw1_w, &l.pw2_w}) {
            // Only F16 weights are handed on; pointwise weights of other types stay as loaded.
            if ((*slot)->type == GGML_TYPE_F16) {
                pointwise.push_back(slot);
            }
        }
    }
    return promote_conv_pw_weights(m.backends, pointwise, "canary", &m.promoted_ctx, &m.promoted_buffer);
}

} // namespace

CanaryModel::CanaryModel() {
    ops = &canary::ops;
    roles = MURMEX_ROLE_ASR;
}

// Buffers have to be released while the backends that allocated them still exist, so the backend
// list is cleared last. The primary pointer is reset just before that so it does not dangle.
CanaryModel::~CanaryModel() {
    free_weights(folded_ctx, folded_buffer);
    free_weights(promoted_ctx, promoted_buffer);
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

CanarySession::~CanarySession() {
    free_scheduler(sched, compute_ctx);
}

// Drops the pointer to the last encoder output without freeing the tensor.
void CanarySession::reset_hook() {
    encoder_out = nullptr;
}

// Uses the last backend of the list, so m.backends must be filled first; load_into calls this
// after load_model_weights for that reason. Failure to allocate is reported as out of memory.
murmex_status fold_batch_norms(CanaryModel & m) {
    return conformer::fold_batch_norms(m.tensors.encoder.layers, m.tensors.batch_norms, m.hparams.enc_d_model,
                                       m.backends.backends.back(), m.folded_ctx, m.folded_buffer,
                                       MURMEX_STATUS_OUT_OF_MEMORY);
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<CanaryModel>(out, [&](CanaryModel & m) { return load_into(m, file, params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    auto session = new_session<CanarySession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    session->cmodel = static_cast<const CanaryModel *>(model);
    session->n_ctx = requested_context(params);
    // Flash attention in the encoder is off by default on Metal and on elsewhere, while the
    // decoder starts with it on. apply_flash_env comes after both defaults because it receives the
    // two flags to adjust.
    session->encoder_flash = session->cmodel->backends.primary_kind != DeviceKind::metal;
    session->decoder_flash = true;
    apply_flash_env(session->encoder_flash, session->decoder_flash);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// Without a session or model there is nothing to compare the prefix with, so this check passes.
murmex_status check_run_params(murmex_session * session, const murmex_run_params & params) {
    if (session == nullptr || session->model == nullptr) {
        return MURMEX_STATUS_OK;
    }
    const auto * m = static_cast<const CanaryModel *>(session->model);
    return check_prefix(m->vocab, m->hparams, session->n_ctx, &params);
}

// The entries are positional and must follow the field order of ArchOps; nullptr marks the
// operations this family does not provide.
const ArchOps ops = {
    "canary", load_model, init_context,     run,     run_batch, nullptr, nullptr, nullptr, nullptr,
    nullptr,  nullptr,    check_run_params, nullptr, nullptr,   nullptr,
};

} // namespace murmex::canary
