#pragma once

// The FunASR-Nano family: model parameters, tensor handles, the model and session classes and the
// family's load, session and run entries.

#include "blocks/causal_lm_layer.h"
#include "blocks/gate_up_pack.h"
#include "blocks/kv_cache.h"
#include "blocks/sanm.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "decode/lm_cache.h"
#include "frontend/fbank_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::funasr_nano {

inline constexpr const char * family_name = "funasr_nano";
inline constexpr const char * default_variant = "fun-asr-nano-2512";

// Prompt positions kept aside for the chat frame and for the output.
inline constexpr int32_t prompt_reserve_tokens = 48;
inline constexpr int32_t min_output_tokens = 256;
inline constexpr int32_t reserved_positions = prompt_reserve_tokens + min_output_tokens;
// Above this the power-of-two KV window (1024 doubled) would leave int32.
inline constexpr int64_t max_positions_limit = int64_t{1} << 20;
// Counts read from a file beyond this are refused, so every sum and product of them stays within int64
// and every tensor dimension within int32.
inline constexpr int64_t max_count = int64_t{1} << 24;

extern const ArchOps ops;

struct HParams {
    // Encoder.
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool enc_normalize_before = true;
    // Adaptor.
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;
    bool use_low_frame_rate = true;
    // Decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t vocab_size = 0;
    int32_t dec_max_positions = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    bool dec_tie_word_embeddings = true;
    std::string dec_activation;
    // Tokens.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t tokenizer_size = 0;
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    bool apply_cmvn = false;
};

struct AdaptorBlock {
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
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

using DecoderLayer = causal_lm::LayerTensors;

struct Weights {
    sanm::LayerWeights first;
    std::vector<sanm::LayerWeights> layers; // n_blocks - 1
    ggml_tensor * after_norm_w = nullptr;
    ggml_tensor * after_norm_b = nullptr;
    std::vector<sanm::LayerWeights> tp_layers;
    ggml_tensor * tp_norm_w = nullptr;
    ggml_tensor * tp_norm_b = nullptr;
    ggml_tensor * linear1_w = nullptr;
    ggml_tensor * linear1_b = nullptr;
    ggml_tensor * linear2_w = nullptr;
    ggml_tensor * linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor;
    ggml_tensor * token_embd = nullptr; // also the output head
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor * output_norm = nullptr;
};

struct ChatIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// What a caller planning decoder context needs: the model's positions and how audio fills them.
struct LmContext {
    bool present = false;
    int32_t context_tokens = 0;
    int32_t prompt_reserve = 0;
    int32_t min_output = 0;
    double ms_per_audio_token = 0.0;
    int64_t kv_elements_per_token = 0;
};

struct FunAsrNanoModel : murmex_model {
    FunAsrNanoModel();
    ~FunAsrNanoModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;
    DeviceSelection selection;
    ggml_backend_buffer_t weight_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<FbankFrontend> frontend;
    std::string chat_template;
    ChatIds chat_ids;
    LmContext lm;
};

struct FunAsrNanoSession : murmex_session {
    ~FunAsrNanoSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache batch_kv;
    int32_t batch_kv_n = 0;
    int32_t batch_kv_window = 0;
    std::vector<float> features;
    std::vector<float> positions;
    std::vector<float> encoder_out;
    std::vector<float> audio_embeds;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);

// 1 without a file, 4 at the first missing, mistyped or out-of-range key or failed check, else 0.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);
void set_default_capabilities(FunAsrNanoModel & model);
// The decoder cache geometry for the session's kv_type.
causal_lm::CacheGeometry kv_geometry(const FunAsrNanoModel & model, int32_t kv_type);
// (positions - 304) x 8 (low frame rate) x hop x lfr_n x 1000 / rate; 0 below 305 positions or with a zero.
uint64_t max_audio_ms(const HParams & hp);
// Audio of one audio token; 0 when a factor is missing.
double ms_per_audio_token(const HParams & hp);

murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w);
// The matrices used only as the first operand of a product with F32 input: the encoder and adaptor
// layers', the adaptor projections and the decoder's attention and down projections. The token table is
// also gathered from, and gate and up are read back to be packed, so they stay out.
std::vector<ggml_tensor *> product_weights(const Weights & w);
murmex_status bind_sanm_layer(ggml_context * weights, const char * prefix, int64_t width, int64_t d,
                              int64_t ff, int64_t kernel, sanm::LayerWeights & l);

// Level-3 log line, then `status`.
murmex_status log_fail(murmex_status status, const char * format, ...) __attribute__((format(printf, 2, 3)));

} // namespace murmex::funasr_nano
