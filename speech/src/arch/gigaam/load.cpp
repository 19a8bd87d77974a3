// Loading a GigaAM model file, the family's ops table, and session creation.
#include "arch/gigaam/decode.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/gigaam.h"

#include "core/backend_teardown.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::gigaam {
namespace {

// Turns an opened GGUF file into a loaded GigaamModel and creates sessions on it. load_into reads
// flags, languages, vocabulary and hyperparameters first, because the weight tensors are built
// from the hyperparameters; the host decoder weights and the front end come last, since they take
// the loaded weights. Capability defaults are set before the file's flags are read, and
// max_audio_ms is set once more afterwards, so the file cannot change it. Any failing step returns
// its status at once.
murmex_status load_into(GigaamModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    set_default_capabilities(m);
    murmex_status s = read_capability_flags(file.gguf, m.capabilities);
    if (s != MURMEX_STATUS_OK || (s = read_language_lists(file.gguf, m)) != MURMEX_STATUS_OK ||
        (s = m.vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (s = read_hparams(file.gguf, m.hparams)) != MURMEX_STATUS_OK) {
        return s;
    }
    m.capabilities.max_audio_ms = max_audio_ms;

    const WeightsLoad how = {
        family_name, "gigaam: ggml_backend_alloc_ctx_tensors failed",
        [&](ggml_context * weights) { return build_weights(weights, m.hparams, m.weights); },
        [&] { return product_weights(m.weights); }};
    if ((s = load_model_weights(m, file, params, how, m.weights_ctx, m.backends, m.weights_buffer)) !=
        MURMEX_STATUS_OK) {
        return s;
    }
    load_host_decoder_weights(m.hparams, m.weights, m.host);
    build_frontend(m.hparams, m.weights, m.frontend);
    return MURMEX_STATUS_OK;
}

} // namespace

const ArchOps ops = {
    family_name, load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

// The member ops hides the table of the same name here, hence the qualified gigaam::ops.
GigaamModel::GigaamModel() {
    ops = &gigaam::ops;
    roles = MURMEX_ROLE_ASR;
}

// The weights buffer is freed while the backends still exist, because it was allocated through
// them; clearing the backends first would leave it without its owner.
GigaamModel::~GigaamModel() {
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

GigaamSession::~GigaamSession() {
    free_scheduler(sched, compute_ctx);
}

// The pointer refers to a tensor inside the compute context and owns nothing, so dropping it is
// enough.
void GigaamSession::reset_hook() {
    last_encoder_out = nullptr;
}

void set_default_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_translate = 0;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
    model.capabilities.max_audio_ms = max_audio_ms;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<GigaamModel>(out, [&](GigaamModel & m) { return load_into(m, file, &params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    auto session = new_session<GigaamSession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::gigaam
