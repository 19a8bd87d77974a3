// Loading a MedASR model file, the family's ops table, and session creation.
#include "arch/medasr/medasr.h"

#include "core/backend_teardown.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::medasr {
namespace {

// The stored filterbank is [num_mels, bins] innermost first; the front end takes mel-major rows.
std::vector<float> mel_major_filterbank(ggml_tensor * t, int32_t num_mels, int64_t bins) {
    const size_t n = static_cast<size_t>(num_mels) * static_cast<size_t>(bins);
    std::vector<float> stored(n);
    // The tensor may live in device memory, so it is copied to the host through the backend. It
    // must hold at least num_mels × bins floats.
    ggml_backend_tensor_get(t, stored.data(), 0, n * sizeof(float));
    std::vector<float> rows(n);
    for (int64_t b = 0; b < bins; ++b) {
        for (int32_t m = 0; m < num_mels; ++m) {
            // With 128 mels and 257 bins, mel 2 of bin 1 moves from index 1 × 128 + 2 = 130 to 2 ×
            // 257 + 1 = 515.
            rows[static_cast<size_t>(m) * bins + b] = stored[static_cast<size_t>(b) * num_mels + m];
        }
    }
    return rows;
}

murmex_status engage_frontend(MedAsrModel & m) {
    const HParams & hp = m.hparams;
    std::vector<float> window(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(m.weights.window, window.data(), 0, window.size() * sizeof(float));
    auto frontend = std::make_unique<MelFrontend>(
        frontend_config(hp, std::move(window),
                        mel_major_filterbank(m.weights.mel_filterbank, hp.num_mels, hp.n_fft / 2 + 1)));
    // A configuration the front end cannot use (a window longer than the FFT, say) would fail every run;
    // one window of silence finds it here.
    const std::vector<float> silence(static_cast<size_t>(hp.win_length), 0.0f);
    std::vector<float> features;
    int32_t mels = 0;
    int32_t frames = 0;
    // The front end is configured without padding, so samples of exactly one window length must
    // give exactly one frame; any other count is refused like an error status.
    if (frontend->compute(silence.data(), silence.size(), features, &mels, &frames, 1, 0) !=
            MURMEX_STATUS_OK ||
        frames != 1) {
        log(MURMEX_LOG_ERROR,
            "medasr: the front-end settings cannot be used (n_fft=%d, win_length=%d, hop_length=%d)",
            hp.n_fft, hp.win_length, hp.hop_length);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    m.frontend = std::move(frontend);
    return MURMEX_STATUS_OK;
}

// The order matters: the settings steer the binding of the tensors, batch norm fusion needs the
// bound weights, and the front end needs the stored window and filterbank. The first failing step
// ends the load with its status.
murmex_status load_into(MedAsrModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? family_name : file.variant;
    m.backend_name.clear();
    // The family's defaults go in before the file's flags are read, and the fields the file must
    // not decide are set again further down.
    set_capabilities(m);
    m.set_languages({});
    murmex_status s = read_capability_flags(file.gguf, m.capabilities);
    if (s != MURMEX_STATUS_OK || (s = read_language_lists(file.gguf, m)) != MURMEX_STATUS_OK ||
        (s = m.vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (s = read_hparams(file.gguf, m.hparams)) != MURMEX_STATUS_OK) {
        return s;
    }
    // Every class the head can emit must have a piece, or its text would silently vanish.
    if (static_cast<size_t>(m.hparams.vocab_size) > m.vocab.pieces.size()) {
        log(MURMEX_LOG_ERROR, "medasr: stt.medasr.ctc.vocab_size %d exceeds the tokenizer's %zu pieces",
            m.hparams.vocab_size, m.vocab.pieces.size());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The family streams, translates and detects nothing, whatever the file's flags say.
    m.capabilities.supports_streaming = 0;
    m.capabilities.supports_translate = 0;
    m.capabilities.supports_language_detect = 0;
    // Can be computed only now, as it depends on the hop, rate, strides and position count that
    // read_hparams filled in.
    m.capabilities.max_audio_ms = max_audio_ms(m.hparams);

    const WeightsLoad how = {
        family_name, "medasr: ggml_backend_alloc_ctx_tensors failed",
        [&](ggml_context * weights) { return bind_tensors(weights, m.hparams, m.weights); }};
    if ((s = load_model_weights(m, file, params, how, m.weights_ctx, m.backends, m.weights_buffer)) !=
            MURMEX_STATUS_OK ||
        (s = fuse_batch_norm(m.hparams, m.weights)) != MURMEX_STATUS_OK) {
        return s;
    }
    return engage_frontend(m);
}

} // namespace

// Initialised by position, so the entries must follow the member order of ArchOps. A null slot is
// an operation this family does not provide.
const ArchOps ops = {
    family_name, load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr, nullptr, nullptr,
};

MedAsrModel::MedAsrModel() {
    // The qualifier is needed: inside the constructor a plain ops names the inherited member,
    // which hides the namespace's table.
    ops = &medasr::ops;
    roles = MURMEX_ROLE_ASR;
}

// The weights go first, while the backend that holds their buffer still exists. primary_backend is
// cleared before the backends go, so the base destructor, which runs afterwards, finds no stale
// pointer.
MedAsrModel::~MedAsrModel() {
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

MedAsrSession::~MedAsrSession() {
    free_scheduler(sched, compute_ctx);
}

// Only forgets the pointer; the tensor's memory belongs to its ggml context.
void MedAsrSession::reset_hook() {
    last_encoder_out = nullptr;
}

void set_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_language_detect = 0;
    model.capabilities.supports_translate = 0;
    model.capabilities.supports_streaming = 0;
    // Per-token times come with the recognition run; without one nothing is advertised.
    model.capabilities.max_timestamp_kind =
        ops.run != nullptr ? MURMEX_TIMESTAMPS_TOKEN : MURMEX_TIMESTAMPS_NONE;
    // Adds its bit and keeps the features already set.
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<MedAsrModel>(out, [&](MedAsrModel & m) { return load_into(m, file, &params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // The smart pointer owns the session until release() hands it to the caller through out; a
    // null session is reported as an invalid argument.
    auto session = new_session<MedAsrSession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::medasr
