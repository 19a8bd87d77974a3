/*
 * Loads a language identification model: geometry, labels and the mel front end come from the file
 * first, then the tensors are bound, allocated on the chosen backend, filled and used to derive
 * further weights. load_model holds the model in a unique_ptr until the end, so an early return
 * runs the destructor on whatever exists by then.
 */
#include "arch/ecapa_tdnn/model.h"

#include "core/backend_teardown.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"

#include <gguf.h>

#include <memory>
#include <vector>

namespace murmex::ecapa_tdnn {

Model::Model() = default;

// A failed load can end here at any stage, hence the null checks. Each buffer is freed before the
// context that describes its tensors, and the backends go last because the buffers were allocated
// from them.
Model::~Model() {
    if (weights_buffer != nullptr) {
        guarded_backend_buffer_free(weights_buffer);
    }
    if (weights_ctx != nullptr) {
        ggml_free(weights_ctx);
    }
    if (derived_buffer != nullptr) {
        guarded_backend_buffer_free(derived_buffer);
    }
    if (derived_ctx != nullptr) {
        ggml_free(derived_ctx);
    }
    selection.clear();
}

// The cast is unchecked, so the model has to be of this family.
const LabelTable & labels(const murmex_model * model) {
    return static_cast<const Model *>(model)->labels;
}

namespace {

struct GgufCloser {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

// Codes and names are required. Aliases are optional: only the result 2, a key of the wrong type,
// is an error, and otherwise the list may stay empty.
murmex_status read_labels(const gguf_context * gguf, Model & model) {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::vector<std::string> aliases;
    if (kv_try_string_array(gguf, "stt.langid.labels.codes", codes) != 1 ||
        kv_try_string_array(gguf, "stt.langid.labels.names", names) != 1) {
        log(MURMEX_LOG_ERROR, "%s: stt.langid.labels.codes / names missing or not string arrays", family_name);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (kv_try_string_array(gguf, "stt.langid.labels.aliases", aliases) == 2) {
        log(MURMEX_LOG_ERROR, "%s: stt.langid.labels.aliases is not a string array", family_name);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s =
            LabelTable::build(std::move(codes), std::move(names), aliases, family_name, model.labels);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Counted from the finished table, since codes has been moved from. It must be set before
    // bind_tensors, which receives the geometry.
    model.geometry.n_labels = static_cast<int32_t>(model.labels.codes.size());
    return MURMEX_STATUS_OK;
}

// Needs the geometry already read and checked, because the filterbank size is derived from it.
murmex_status make_frontend(const GgufFile & file, Model & model) {
    const Geometry & g = model.geometry;
    FrontendConfig config;
    config.sample_rate = g.sample_rate;
    config.num_mels = g.n_mels;
    config.n_fft = g.n_fft;
    config.win_length = g.win;
    config.hop_length = g.hop;
    config.pre_emphasis = 0.0f;
    config.window = g.window;
    config.pad_mode = g.pad_mode;
    config.log_clamp_min = g.log_clamp;
    config.top_db = g.top_db;
    config.normalize = g.normalize;
    // One row per mel band and one column per frequency bin: 80 bands with n_fft 400 would need 80
    // * 201 = 16080 values.
    const size_t expected = static_cast<size_t>(g.n_mels) * (static_cast<size_t>(g.n_fft) / 2 + 1);
    if (read_f32_tensor(file.gguf, file.path.c_str(), "frontend.mel_filterbank", expected, family_name,
                        config.mel_filterbank) != 0) {
        log(MURMEX_LOG_ERROR, "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
            family_name, expected);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    model.frontend = std::make_unique<MelFrontend>(std::move(config));
    return MURMEX_STATUS_OK;
}

} // namespace

// Writes *out only on success; the caller then owns the model.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->ops = &ops;
    model->variant = file.variant.empty() ? default_variant : file.variant;
    if (const murmex_status s = read_hparams(file.gguf, model->geometry); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_labels(file.gguf, *model); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = make_frontend(file, *model); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The flag is no_alloc: the context receives tensor shapes and types without data, which goes
    // into a backend buffer later.
    gguf_init_params reopen{true, &model->weights_ctx};
    std::unique_ptr<gguf_context, GgufCloser> with_tensors(gguf_init_from_file(file.path.c_str(), reopen));
    if (!with_tensors) {
        log(MURMEX_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", family_name, file.path.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s = bind_tensors(model->weights_ctx, model->geometry, model->weights);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Has to come before the allocation, because a tensor's type decides how many bytes the buffer
    // reserves for it.
    if (const int widened = widen_q8_0_to_f16(model->weights_ctx); widened > 0) {
        log(MURMEX_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", family_name, widened);
    }
    const int request = static_cast<int>(params.backend);
    if (const murmex_status s = select_model_backend(request, params.device, family_name, model->selection);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    model->primary_backend = model->selection.primary;
    model->backend_name = ggml_backend_name(model->primary_backend);
    model->weights_buffer = ggml_backend_alloc_ctx_tensors(model->weights_ctx, model->primary_backend);
    if (model->weights_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", family_name);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Marks the buffer as weights, which the ggml scheduler takes into account when it assigns
    // operations to backends.
    ggml_backend_buffer_set_usage(model->weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The reopened GGUF context is still needed here, so it is released only after the upload.
    if (const murmex_status s = upload_tensors(file, with_tensors.get(), model->weights_ctx);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    with_tensors.reset();
    // Runs after the upload, when the weights hold their values.
    if (const murmex_status s = build_derived_weights(*model); s != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "%s: derived weight allocation failed", family_name);
        return s;
    }
    model->roles = MURMEX_ROLE_LANGID;
    model->features |= MURMEX_FEATURE_ASR_RESERVED;
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::ecapa_tdnn
