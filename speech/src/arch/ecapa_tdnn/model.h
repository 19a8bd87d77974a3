#pragma once

// The ECAPA-TDNN language identifier as loaded: geometry, weights (batch norms folded into a scale and
// a shift per channel), the first convolution rearranged for one matrix product, labels and front end.

#include "core/backend_select.h"
#include "core/gguf_file.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "langid/label_table.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <string>

namespace murmex::ecapa_tdnn {

inline constexpr const char * family_name = "ecapa_tdnn";
inline constexpr const char * default_variant = "lang-id-voxlingua107-ecapa";
inline constexpr int n_stages = 5;  // block 0, three SE-Res2Net blocks, feature aggregation
inline constexpr int n_res2_blocks = 3;
inline constexpr int res2net_scale = 8;
inline constexpr int n_branches = res2net_scale - 1;

struct Geometry {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop = 0;
    int32_t win = 0;
    int32_t n_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    int32_t channels[n_stages] = {};
    int32_t kernels[n_stages] = {};
    int32_t dilations[n_stages] = {};
    int32_t scale = 0;
    int32_t se = 0;
    int32_t attention = 0;
    float asp_eps = 0.0f;
    int32_t embedding = 0;
    int32_t hidden = 0;
    float leaky_slope = 0.0f;
    int32_t n_labels = 0;

    int32_t C() const { return channels[0]; }
    int32_t W() const { return channels[0] / res2net_scale; }
    // Reflect padding of a stage; the load checks keep it at most 2^16.
    int32_t pad(int stage) const {
        return static_cast<int32_t>(int64_t{dilations[stage]} * (kernels[stage] - 1) / 2);
    }
    // Width of an im2col row: kernel 0 taps of n_mels, rounded up to 32.
    int64_t K() const { return (int64_t{kernels[0]} * n_mels + 31) / 32 * 32; }
};

// A 1x1 (or per-tap) convolution with its folded batch norm.
struct Unit {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * scale = nullptr;
    ggml_tensor * shift = nullptr;
};

struct Res2Block {
    Unit tdnn1;
    Unit branch[n_branches];
    Unit tdnn2;
    ggml_tensor * se_c1_weight = nullptr;
    ggml_tensor * se_c1_bias = nullptr;
    ggml_tensor * se_c2_weight = nullptr;
    ggml_tensor * se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor * mel_filterbank = nullptr;
    Unit block0;
    Res2Block blocks[n_res2_blocks];
    ggml_tensor * mfa_w[3] = {};
    ggml_tensor * mfa_bias = nullptr;
    ggml_tensor * mfa_scale = nullptr;
    ggml_tensor * mfa_shift = nullptr;
    ggml_tensor * asp_x = nullptr;
    ggml_tensor * asp_mean = nullptr;
    ggml_tensor * asp_std = nullptr;
    ggml_tensor * asp_bias = nullptr;
    ggml_tensor * asp_scale = nullptr;
    ggml_tensor * asp_shift = nullptr;
    ggml_tensor * attn_weight = nullptr;
    ggml_tensor * attn_bias = nullptr;
    ggml_tensor * fc_weight = nullptr;
    ggml_tensor * fc_bias = nullptr;
    ggml_tensor * cls_l1_weight = nullptr;
    ggml_tensor * cls_l1_bias = nullptr;
    ggml_tensor * cls_out_weight = nullptr;
    ggml_tensor * cls_out_bias = nullptr;
    ggml_tensor * block0_im2col = nullptr; // derived at load
};

struct Model : murmex_model {
    Model();
    ~Model() override;

    Geometry geometry;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    DeviceSelection selection;
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buffer = nullptr;
    LabelTable labels;
    std::unique_ptr<MelFrontend> frontend;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status read_hparams(const gguf_context * gguf, Geometry & g);
murmex_status bind_tensors(ggml_context * weights_ctx, const Geometry & g, Weights & weights);
int widen_q8_0_to_f16(ggml_context * weights_ctx);
murmex_status upload_tensors(const GgufFile & file, const gguf_context * gguf, ggml_context * weights_ctx);
murmex_status build_derived_weights(Model & model);

const LabelTable & labels(const murmex_model * model);

extern const ArchOps ops;

} // namespace murmex::ecapa_tdnn
