#pragma once

// The GigaAM family: its own log-mel front end, a rotary-attention conformer encoder, and a transducer
// or CTC head decoded on the host. Settings, weights, the model and session objects, and the entries.

#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::gigaam {

inline constexpr const char * family_name = "gigaam";
inline constexpr const char * default_variant = "gigaam-v3-e2e-rnnt";
inline constexpr int32_t head_rnnt = 0;
inline constexpr int32_t head_ctc = 1;
inline constexpr int64_t max_audio_ms = 25000;
inline constexpr int32_t ms_per_encoder_frame = 40;
inline constexpr int32_t max_symbols_per_frame = 10;

extern const ArchOps ops;

struct HParams {
    int32_t head_kind = head_rnnt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;
    std::string joint_activation;
    int32_t ctc_feat_in = 0;
    int32_t ctc_num_classes = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    // Output classes of the head in use; the last is the blank.
    int32_t num_classes() const { return head_kind == head_ctc ? ctc_num_classes : joint_num_classes; }
};

struct BlockWeights {
    ggml_tensor * norm_ff1_w = nullptr;
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr;
    ggml_tensor * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr;
    ggml_tensor * ff1_linear2_b = nullptr;
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * pointwise1_w = nullptr;
    ggml_tensor * pointwise1_b = nullptr;
    ggml_tensor * depthwise_w = nullptr;
    ggml_tensor * depthwise_b = nullptr;
    ggml_tensor * conv_ln_w = nullptr;
    ggml_tensor * conv_ln_b = nullptr;
    ggml_tensor * pointwise2_w = nullptr;
    ggml_tensor * pointwise2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;
    ggml_tensor * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr;
    ggml_tensor * norm_out_b = nullptr;
};

struct LstmLayerWeights {
    ggml_tensor * wx = nullptr;   // [H, 4H], gates input, forget, cell, output
    ggml_tensor * wh = nullptr;   // [H, 4H]
    ggml_tensor * bias = nullptr; // [4H], the two PyTorch biases summed
};

struct Weights {
    ggml_tensor * mel_filterbank = nullptr; // [bins, mels]
    ggml_tensor * window = nullptr;         // [win_length]
    ggml_tensor * conv0_w = nullptr;        // [S, C, d]
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr; // [S, d, d]
    ggml_tensor * conv2_b = nullptr;
    std::vector<BlockWeights> blocks;
    ggml_tensor * ctc_w = nullptr; // [1, d, V]
    ggml_tensor * ctc_b = nullptr;
    ggml_tensor * embed = nullptr; // [H, V]
    std::vector<LstmLayerWeights> lstm;
    ggml_tensor * joint_enc_w = nullptr; // [d, J]
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr; // [H, J]
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr; // [J, V]
    ggml_tensor * joint_out_b = nullptr;
};

// The front end's settings with host copies of the stored window and filterbank, and the n_fft roots of
// unity its transform reads (computed once, in double precision).
struct Frontend {
    int32_t n_bins = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;     // win_length values, placed at the start of each n_fft frame
    std::vector<float> filterbank; // n_mels rows of n_bins
    std::vector<double> roots_re;  // cos(-2 pi r / n_fft), r < n_fft
    std::vector<double> roots_im;  // sin(-2 pi r / n_fft)
};

// Host copies of the head in use, row-major: a GGUF tensor [ne0, ne1] is ne1 rows of ne0 floats.
struct HostDecoderWeights {
    std::vector<float> embedding; // V x H
    std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
    std::vector<float> joint_enc_w, joint_enc_b; // J x d, J
    std::vector<float> joint_pred_w, joint_pred_b;
    std::vector<float> joint_out_w, joint_out_b;
    std::vector<float> ctc_w, ctc_b; // V x d, V
};

struct GigaamModel : murmex_model {
    GigaamModel();
    ~GigaamModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    HParams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    Frontend frontend;
    HostDecoderWeights host;
    Tokenizer vocab;
};

struct GigaamSession : murmex_session {
    GigaamSession() = default;
    ~GigaamSession() override;
    void reset_hook() override;

    ggml_tensor * last_encoder_out = nullptr;
    std::vector<float> features; // mel-major: num_mels rows of the frames (per utterance in a batch)
    std::vector<float> encoded;  // encoder frames of d_model floats
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);

murmex_status read_hparams(const gguf_context * ctx, HParams & hp);
murmex_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);
// The encoder blocks' matrices, each used only as the first operand of a product with F32 input.
std::vector<ggml_tensor *> product_weights(const Weights & w);
void set_default_capabilities(murmex_model & model);

} // namespace murmex::gigaam
