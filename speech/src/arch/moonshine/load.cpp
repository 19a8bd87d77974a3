/*
 * Turns a GGUF file into a loaded model and a loaded model into sessions. Loading reads the
 * metadata first, then opens the file again for its tensor headers, chooses a device, places the
 * weights there, reads their data and rearranges some of them. The model belongs to a unique_ptr
 * until the end, so an early return frees through the destructor whatever was built so far. A
 * session keeps a plain pointer to its model, which therefore has to outlive it.
 */
#include "arch/moonshine/moonshine.h"

#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/repacked_weights.h"
#include "core/staged_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::moonshine {

// The address of this table also marks the family: load_model stores it in the model and
// init_context compares against it. Entries go by position, so a new one must stand exactly where
// ArchOps declares it.
const ArchOps ops = {
    family_name, load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

// Also runs for a half-loaded model, hence the null tests. The body finishes before the members
// are destroyed, so the buffers are freed while the selection still holds their back ends.
MoonshineModel::~MoonshineModel() {
    guarded_backend_buffer_free(prepared_buffer);
    prepared_buffer = nullptr;
    if (prepared_ctx != nullptr) {
        ggml_free(prepared_ctx);
        prepared_ctx = nullptr;
    }
    guarded_backend_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    if (weight_ctx != nullptr) {
        ggml_free(weight_ctx);
        weight_ctx = nullptr;
    }
    // The device selection frees its back ends when it goes.
}

// Must run before the capability flags and language lists are read, since it would otherwise
// overwrite what the file says.
void set_default_capabilities(MoonshineModel & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    model.capabilities.supports_translate = 0;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
    model.set_languages({});
    model.set_target_languages({});
    model.set_translation_pairs({});
}

// Unknown and accelerator kinds count as the host, like the CPU. The host takes the device roads
// only when gpu_roads_on_cpu() says so.
bool uses_device_roads(const MoonshineModel & model) {
    const DeviceKind kind = model.selection.primary_kind;
    const bool host = kind == DeviceKind::unknown || kind == DeviceKind::cpu || kind == DeviceKind::accel;
    return !host || gpu_roads_on_cpu();
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<MoonshineModel>();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = file.variant.empty() ? family_name : file.variant;
    model->backend_name.clear();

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
    const int32_t cap = model->hparams.max_position_embeddings;
    // Each decoder position stands for 250 ms of audio, so a cap of 1024 gives 256000 ms.
    model->capabilities.max_audio_ms = cap > 0 ? 250 * static_cast<int64_t>(cap) : 0;

    // With no_alloc set, only the tensor headers are created and no data is read yet. The context
    // goes directly into the model, whose destructor then frees it on each of the failures below.
    gguf_init_params tensor_params{true, &model->weight_ctx};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine: failed to reopen %s for its tensors", file.path.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Frees only the metadata handle, on every way out. The tensor headers are in weight_ctx and
    // outlive it.
    const auto gguf_guard = std::unique_ptr<gguf_context, decltype(&gguf_free)>(with_tensors, gguf_free);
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
    // The file's stem kernels live only until they are rearranged: the staging goes when the load returns.
    const StagedWeights staged(stem_kernels(model->weights), model->primary_backend);
    if (staged.placed()) {
        model->weight_buffer =
            alloc_weights_buffer(model->weight_ctx, product_weights(model->weights), model->primary_backend);
    }
    // Two failures end here: the stem kernels could not be staged, in which case the allocation
    // was not tried, or the allocation itself failed.
    if (model->weight_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine: ggml_backend_alloc_ctx_tensors failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The data has to be in place first, because prepare_weights rearranges the loaded kernels;
    // the short-circuit skips it when loading fails.
    if ((status = load_tensor_data(file.path.c_str(), with_tensors, model->weight_ctx, family_name)) !=
            MURMEX_STATUS_OK ||
        (status = prepare_weights(*model)) != MURMEX_STATUS_OK) {
        return status;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // The ops comparison is what makes the static_cast below valid: a model of another family is
    // refused here.
    if (model == nullptr || out == nullptr || model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const auto * moonshine = static_cast<const MoonshineModel *>(model);
    auto session = std::make_unique<MoonshineSession>();
    session->model = model;
    // Without params the session keeps the thread count and cache type it was constructed with.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
    }
    session->kv.batch = 1;
    session->encoder_flash = true;
    session->decoder_flash = moonshine->selection.primary_kind != DeviceKind::metal;
    // Comes after the defaults, flash for the encoder and for the decoder except on Metal, so that
    // settings from the environment are applied on top of them.
    apply_flash_env(session->encoder_flash, session->decoder_flash);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine
