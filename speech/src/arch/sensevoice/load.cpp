/*
 * Builds a model from a GGUF file and creates sessions for it. load_model goes from metadata to
 * weights to the front end, and each stage uses the one before: the weight layout needs the
 * hyperparameters and vocabulary size, and the front end needs the loaded CMVN vectors. The
 * address of ops also serves as the model's type tag, which init_context and the run functions
 * compare before casting.
 */
#include "arch/sensevoice/sensevoice.h"

#include "arch/sensevoice/encode.h"

#include "core/backend_teardown.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"

#include <memory>

namespace murmex::sensevoice {
namespace {

// The same limit appears in run.cpp as the threshold for the length warning; change both together.
constexpr int64_t window_ms = 30000;

// The CMVN vectors are read on the host by the front end.
std::vector<float> read_vector(ggml_tensor * t) {
    // The tensor must be F32: the buffer is sized by element count but filled by byte count.
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

} // namespace

// Initialised by position, so the entries must follow the member order of ArchOps.
const ArchOps ops = {
    family_name, load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

// Frees the weight data before the context that describes it. The primary backend pointer is only
// cleared here, not freed.
SenseVoiceModel::~SenseVoiceModel() {
    guarded_backend_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    if (weight_ctx != nullptr) {
        ggml_free(weight_ctx);
        weight_ctx = nullptr;
    }
    primary_backend = nullptr;
}

// The scheduler was created over the model's backends, so a session must be destroyed before its
// model.
SenseVoiceSession::~SenseVoiceSession() {
    free_scheduler(sched, compute_ctx);
}

// Called before the metadata readers, so that what they take from the file lands on top of these
// defaults.
void set_default_capabilities(SenseVoiceModel & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    model.capabilities.supports_translate = 0;
    model.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_ITN;
    model.set_languages({});
    model.set_target_languages({});
    model.set_translation_pairs({});
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<SenseVoiceModel>();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = file.variant.empty() ? "sensevoice-small" : file.variant;
    model->backend_name.clear();

    set_default_capabilities(*model);
    murmex_status status = MURMEX_STATUS_OK;
    // The calls run left to right and stop at the first failure, whose status is returned; the
    // unique_ptr then frees the half-built model.
    if ((status = read_capability_flags(file.gguf, model->capabilities)) != MURMEX_STATUS_OK ||
        (status = read_language_lists(file.gguf, *model)) != MURMEX_STATUS_OK ||
        (status = model->vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (status = read_hparams(file.gguf, model->hparams)) != MURMEX_STATUS_OK) {
        return status;
    }
    HParams & hp = model->hparams;
    // Set before the weights are built, because the builder below receives hp by reference.
    hp.vocab_size = static_cast<int32_t>(model->vocab.pieces.size());
    // Assigned after the capability flags are read, so this value stands whatever the file says.
    model->capabilities.max_audio_ms = window_ms;

    const WeightsLoad how = {
        family_name, "sensevoice: ggml_backend_alloc_ctx_tensors failed",
        [&](ggml_context * weights) { return build_sensevoice_weights(weights, hp, model->weights); },
        [&] { return product_weights(model->weights); }};
    if ((status = load_model_weights(*model, file, &params, how, model->weight_ctx, model->selection,
                                     model->weight_buffer)) != MURMEX_STATUS_OK) {
        return status;
    }

    FbankConfig fc;
    fc.num_mels = hp.num_mels;
    fc.sample_rate = hp.sample_rate;
    fc.frame_length = hp.win_length;
    fc.frame_shift = hp.hop_length;
    fc.lfr_m = hp.lfr_m;
    fc.lfr_n = hp.lfr_n;
    fc.output_dim = hp.d_input;
    fc.upscale_samples = hp.upscale_samples;
    fc.apply_cmvn = true;
    // Needs the weights in their backend buffer, so it can't move above load_model_weights.
    fc.cmvn_shift = read_vector(model->weights.cmvn_shift);
    fc.cmvn_scale = read_vector(model->weights.cmvn_scale);
    model->frontend = std::make_unique<FbankFrontend>(std::move(fc));

    // From here the caller owns the model; on earlier returns *out is left untouched.
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    if (model == nullptr || out == nullptr || model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The compute context and scheduler are not created here but by the first encode, so opening a
    // session stays cheap.
    auto session = std::make_unique<SenseVoiceSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::sensevoice
