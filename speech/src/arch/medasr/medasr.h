#pragma once

// The MedASR family: a rotary-position conformer encoder with a CTC head. Settings, weights, the model
// and session objects, and the family's entries.

#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::medasr {

inline constexpr const char * family_name = "medasr";

extern const ArchOps ops;

struct HParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

struct LayerWeights {
    ggml_tensor * norm_ff1 = nullptr;
    ggml_tensor * ff1_up = nullptr;
    ggml_tensor * ff1_down = nullptr;
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * attn_q = nullptr;
    ggml_tensor * attn_k = nullptr;
    ggml_tensor * attn_v = nullptr;
    ggml_tensor * attn_o = nullptr;
    ggml_tensor * norm_conv = nullptr;
    ggml_tensor * conv_pointwise1 = nullptr;
    ggml_tensor * conv_depthwise = nullptr;
    ggml_tensor * unused_a = nullptr; // left empty by this family
    ggml_tensor * unused_b = nullptr;
    ggml_tensor * conv_pointwise2 = nullptr;
    ggml_tensor * norm_ff2 = nullptr;
    ggml_tensor * ff2_up = nullptr;
    ggml_tensor * ff2_down = nullptr;
    ggml_tensor * norm_post = nullptr;
};

// weight, bias, running mean, running variance of one block's batch norm.
using RawBatchNorm = std::array<ggml_tensor *, 4>;

struct Weights {
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
    ggml_tensor * dense_0_w = nullptr;
    ggml_tensor * dense_0_b = nullptr;
    ggml_tensor * conv_0_w = nullptr;
    ggml_tensor * conv_0_b = nullptr;
    ggml_tensor * conv_1_w = nullptr;
    ggml_tensor * conv_1_b = nullptr;
    ggml_tensor * dense_1_w = nullptr;
    ggml_tensor * dense_1_b = nullptr;
    std::vector<LayerWeights> layers;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * ctc_w = nullptr;
    ggml_tensor * ctc_b = nullptr;
    // Lives only between binding and fusion within one load.
    std::vector<RawBatchNorm> raw_bn;
    std::vector<std::vector<float>> bn_scale;
    std::vector<std::vector<float>> bn_shift;
};

struct MedAsrModel : murmex_model {
    MedAsrModel();
    ~MedAsrModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct MedAsrSession : murmex_session {
    MedAsrSession() = default;
    ~MedAsrSession() override;
    void reset_hook() override;

    ggml_tensor * last_encoder_out = nullptr;
    std::vector<float> features; // frame-major
    std::vector<float> enc_out;
    std::vector<float> logits;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
// Several utterances in one padded encoder pass; one run each when a feature step fails.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
// The batched half: every utterance's frame-major features and mel-frame count.
murmex_status run_batch_encode(MedAsrSession & session, const MedAsrModel & model,
                               const std::vector<std::vector<float>> & features,
                               const std::vector<int> & lengths, int64_t batch_mel_us);
// One utterance; the run parameters change nothing (the model has one behaviour).
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);

murmex_status read_hparams(const gguf_context * ctx, HParams & hp);
murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w);
murmex_status fuse_batch_norm(const HParams & hp, Weights & w);
void set_capabilities(murmex_model & model);
int64_t max_audio_ms(const HParams & hp);
int64_t ms_per_encoder_frame(const HParams & hp);
// The front-end settings of the model file, with the stored window and filterbank (mel-major).
FrontendConfig frontend_config(const HParams & hp, std::vector<float> window, std::vector<float> filterbank);

} // namespace murmex::medasr
