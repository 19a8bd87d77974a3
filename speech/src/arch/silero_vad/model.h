#pragma once

// The Silero voice-activity network as loaded: its geometry, the file's weights and the weights derived
// from them at load so that every stage of a frame is one matrix product.

#include "core/backend_select.h"
#include "core/gguf_file.h"
#include "core/model.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::silero_vad {

inline constexpr const char * family_name = "silero_vad";
inline constexpr int n_stages = 4;

struct Geometry {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop = 128;
    int32_t frame = 512;
    int32_t context = 64;
    int32_t reflect_pad = 64;
    int32_t channels[n_stages + 1] = {0, 0, 0, 0, 0};
    int32_t strides[n_stages] = {0, 0, 0, 0};
    int32_t hidden = 128;
    // Derived.
    int32_t n_freq = 0;
    int32_t padded_freq = 0; // P: n_freq rounded up to a multiple of 8
    int32_t window = 0;
    int32_t padded = 0;
    int32_t steps[n_stages + 1] = {0, 0, 0, 0, 0}; // T0..T4
};

// Fills the derived values from the read ones.
void derive(Geometry & g);

struct Weights {
    ggml_tensor * stft_basis = nullptr;
    ggml_tensor * conv_weight[n_stages] = {};
    ggml_tensor * conv_bias[n_stages] = {};
    ggml_tensor * weight_ih = nullptr;
    ggml_tensor * weight_hh = nullptr;
    ggml_tensor * bias_ih = nullptr;
    ggml_tensor * bias_hh = nullptr;
    ggml_tensor * head_weight = nullptr;
    ggml_tensor * head_bias = nullptr;
};

struct Derived {
    ggml_tensor * padded_basis = nullptr;
    ggml_tensor * stage_matrix[n_stages] = {};
    ggml_tensor * stage_bias[n_stages] = {};
    ggml_tensor * lstm_bias = nullptr;
};

struct Model : murmex_model {
    Model();
    ~Model() override;

    Geometry geometry;
    Weights weights;
    Derived derived;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    DeviceSelection selection;
    std::vector<float> recurrent_t; // H x 4H: the 4H gate weights of hidden unit k contiguous
    std::vector<float> head_weight;
    float head_bias = 0.0f;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status load_bin(const char * path, const murmex_model_load_params & params, murmex_model ** out);

murmex_status read_hparams(const gguf_context * gguf, Geometry & g);
murmex_status read_int_array(const gguf_context * gguf, const char * key, int32_t * destination,
                             size_t expected);
murmex_status bind_tensors(ggml_context * weights_ctx, const Geometry & g, Weights & weights);
murmex_status allocate_on_device(Model & model, const murmex_model_load_params * params);
murmex_status build_derived_weights(Model & model);

int32_t frame_samples(const murmex_model * model);

extern const ArchOps ops;

} // namespace murmex::silero_vad
