/*
 * Turns an open GGUF file into a ready voice-activity model and derives the frame geometry the
 * other stages rely on. Loading runs in a fixed order: hyperparameters, tensor metadata, binding,
 * device allocation, tensor data, then derived weights, since each step uses what the one before
 * it left in the Model. The Model owns its contexts and buffers from the moment they are created,
 * so an early return frees them through the destructor, and the caller's pointer is set only on
 * success.
 */
#include "arch/silero_vad/model.h"

#include "core/backend_teardown.h"
#include "core/log.h"
#include "core/tensor_data.h"

#include <gguf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace murmex::silero_vad {

namespace {

// The file's values are unchecked when derived; 64-bit sums cannot overflow and are clamped back.
int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

void derive(Geometry & g) {
    const int64_t n_fft = g.n_fft;
    g.n_freq = clamp32(n_fft / 2 + 1);
    // Adding 7 to n_freq and clearing the low three bits rounds up: n_fft 256 gives n_freq 129 and
    // (128 + 8) & ~7 = 136.
    g.padded_freq = clamp32((n_fft / 2 + 8) & ~int64_t{7});
    g.window = clamp32(int64_t{g.context} + g.frame);
    g.padded = clamp32(int64_t{g.window} + g.reflect_pad);
    // With the defaults, padded is 64 + 512 + 64 = 640, so (640 - 256) / 128 + 1 = 4 steps. A zero
    // hop or stride yields 0 instead of dividing by zero.
    g.steps[0] = g.hop > 0 ? clamp32((int64_t{g.padded} - n_fft) / g.hop + 1) : 0;
    for (int i = 0; i < n_stages; ++i) {
        // Rounds steps / stride up: stride 2 takes 4 steps to 2, then 2 to 1.
        g.steps[i + 1] = g.strides[i] > 0 ? clamp32((int64_t{g.steps[i]} - 1) / g.strides[i] + 1) : 0;
    }
}

Model::Model() = default;

Model::~Model() {
    // Buffers go before the selection is cleared, because they were allocated on its backend.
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

int32_t frame_samples(const murmex_model * model) {
    return static_cast<const Model *>(model)->geometry.frame;
}

namespace {

struct GgufCloser {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

} // namespace

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<Model>();
    model->ops = &ops;
    model->variant = file.variant.empty() ? "silero-vad-v6.2" : file.variant;
    if (const murmex_status s = read_hparams(file.gguf, model->geometry); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The first field is no_alloc: the context gets tensor descriptions without data, which
    // allocate_on_device later backs with memory.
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
    if (const murmex_status s = allocate_on_device(*model, &params); s != MURMEX_STATUS_OK) {
        return s;
    }
    const murmex_status loaded =
        load_tensor_data(file.path.c_str(), file.gguf, model->weights_ctx, family_name);
    with_tensors.reset();
    if (loaded != MURMEX_STATUS_OK) {
        return loaded;
    }
    if (const murmex_status s = build_derived_weights(*model); s != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "%s: derived weight allocation failed", family_name);
        return s;
    }
    model->roles = MURMEX_ROLE_VAD;
    model->features |= MURMEX_FEATURE_ASR_RESERVED;
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
