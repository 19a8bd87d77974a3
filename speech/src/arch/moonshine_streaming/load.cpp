/*
 * Builds a model from a GGUF file and creates sessions for it, and holds the operation table
 * through which the rest of the program reaches this family. load_model goes from metadata to
 * tensor descriptions, then backend selection, allocation and finally the tensor data; each step
 * needs the one before. Until the last step the model belongs to a unique_ptr, so an early return
 * releases what was made so far.
 */
#include "arch/moonshine_streaming/batch.h"
#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/stream.h"

#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::moonshine_streaming {

// Entries are matched by position, so their order must follow the fields of ArchOps; the null ones
// are operations this family does not provide.
const ArchOps ops = {
    family_name,  load_model,  init_context,    run,          run_batch,        stream_check_params,
    stream_begin, stream_feed, stream_finalize, stream_reset, accepts_ext_kind, nullptr,
    nullptr,      nullptr,     nullptr,
};

// The body runs before members are destroyed, so the weight buffer is released while the backend
// it came from, held by selection, still exists. The members are nulled after release.
MoonshineStreamingModel::~MoonshineStreamingModel() {
    guarded_backend_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    if (weight_ctx != nullptr) {
        ggml_free(weight_ctx);
        weight_ctx = nullptr;
    }
    // The device selection frees its back ends when it goes.
}

// The cache member frees its own tensors.
MoonshineStreamingSession::~MoonshineStreamingSession() = default;

void set_default_capabilities(MoonshineStreamingModel & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    model.capabilities.supports_translate = 0;
    model.capabilities.supports_streaming = 1;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
    model.set_languages({});
    model.set_target_languages({});
    model.set_translation_pairs({});
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<MoonshineStreamingModel>();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = file.variant.empty() ? "moonshine-streaming" : file.variant;
    model->backend_name.clear();

    // Defaults go in before the file's flags are read into the same struct; the other way round
    // they would overwrite them.
    set_default_capabilities(*model);
    murmex_status status = read_capability_flags(file.gguf, model->capabilities);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    if ((status = read_language_lists(file.gguf, *model)) != MURMEX_STATUS_OK ||
        (status = model->vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (status = read_hparams(file.gguf, model->hparams)) != MURMEX_STATUS_OK) {
        return status;
    }
    model->capabilities.max_audio_ms = max_audio_ms(model->hparams);

    // The first field is no_alloc: ggml creates the tensors with shapes and types but no data. The
    // new context goes straight into the model, whose destructor frees it on any later failure.
    gguf_init_params tensor_params{true, &model->weight_ctx};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming: failed to reopen %s for its tensors", file.path.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // This guard covers the GGUF metadata alone; the tensor context is separate and outlives it.
    const auto gguf_guard = std::unique_ptr<gguf_context, decltype(&gguf_free)>(with_tensors, gguf_free);
    // Runs on the descriptions alone, so a file with unfitting tensors is refused before backend
    // memory is taken.
    if ((status = build_weights(model->weight_ctx, model->hparams, model->weights)) != MURMEX_STATUS_OK) {
        return status;
    }
    const int request = static_cast<int>(params.backend);
    if ((status = select_model_backend(request, params.device, family_name, model->selection)) !=
        MURMEX_STATUS_OK) {
        return status;
    }
    model->primary_backend = model->selection.primary;
    model->backend_name = ggml_backend_name(model->primary_backend);
    // Allocates one place for all tensors of the context; load_tensor_data below needs these
    // destinations to exist.
    model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weight_ctx, model->primary_backend);
    if (model->weight_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming: ggml_backend_alloc_ctx_tensors failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Tells ggml's scheduler that the buffer holds weights, so it prefers to run operations where
    // their weights are.
    ggml_backend_buffer_set_usage(model->weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if ((status = load_tensor_data(file.path.c_str(), with_tensors, model->weight_ctx, family_name)) !=
        MURMEX_STATUS_OK) {
        return status;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // Comparing the table's address identifies the family, which is what makes the cast to
    // MoonshineStreamingModel in run valid.
    if (model == nullptr || out == nullptr || model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<MoonshineStreamingSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
    }
    session->kv.batch = 1;
    session->encoder_flash = true;
    session->decoder_flash = true;
    // Applied after the defaults, so that the environment has the last word on flash attention.
    apply_flash_env(session->encoder_flash, session->decoder_flash);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
