#pragma once

// The streaming Moonshine family: raw samples through a convolutional embedder and a sliding-window
// transformer encoder, an adapter adding learned frame positions, and a rotary transformer decoder with
// cross-attention and its own output head.

#include "arch/moonshine/moonshine.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace murmex::moonshine_streaming {

inline constexpr const char * family_name = "moonshine_streaming";

extern const ArchOps ops;

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows; // (left, right) per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

struct EncoderLayer {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor * norm_self = nullptr;
    ggml_tensor * self_q = nullptr;
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * self_out = nullptr;
    ggml_tensor * norm_cross = nullptr;
    ggml_tensor * cross_q = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_tensor * cross_out = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct Weights {
    ggml_tensor * comp_log_k = nullptr;
    ggml_tensor * embed_linear = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * adapter_proj = nullptr; // none without adapter_has_proj
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    ggml_tensor * lm_head = nullptr;
    std::vector<DecoderLayer> dec_layers;
};

struct MoonshineStreamingModel : murmex_model {
    ~MoonshineStreamingModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;
    DeviceSelection selection;
    ggml_backend_buffer_t weight_buffer = nullptr;
};

// The decoder's cache is the one of the non-streaming family: same layout, same allocation rules.
using moonshine::kv_cache_free;
using moonshine::kv_cache_init;
using moonshine::kv_cache_init_batched;
using moonshine::KvCache;

struct MoonshineStreamingSession : murmex_session {
    ~MoonshineStreamingSession() override;

    int32_t t_enc = 0;
    KvCache kv;
    bool encoder_flash = true;
    bool decoder_flash = true;

    // The stream: samples still needed, and every final frame adapted and projected per decoder layer.
    std::vector<float> pcm;
    int64_t pcm_start = 0; // stream index of pcm's first sample
    std::vector<float> adapted;
    std::vector<std::vector<float>> cross_k_host;
    std::vector<std::vector<float>> cross_v_host;
    int32_t committed_frames = 0;
    int32_t decoded_frames = 0;
    std::deque<std::vector<int32_t>> hypotheses;
    int32_t left_context = 0;
    int32_t right_context = 0;
    int32_t stem_margin = 4;
    int32_t frame_samples = 0;
    int32_t decode_interval = 1;
};

// Loading.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w);
void set_default_capabilities(MoonshineStreamingModel & model);
// The longest input: P encoder frames of 4 × frame_len samples, and no more than 250 ms per position.
int64_t max_audio_ms(const HParams & hp);

// The KV cache sized for this session; element type GGML_TYPE_F32 or GGML_TYPE_F16.
murmex_status ensure_kv_cache(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                              int n_cross);

// The abort callback asked: true (and the session's aborted flag set) when it wants the work to stop.
bool abort_requested(MoonshineStreamingSession & session);

// The session's compute context replaced by a fresh no-allocation one; its scheduler made once.
bool reset_compute_context(MoonshineStreamingSession & session, size_t bytes);
murmex_status ensure_scheduler(MoonshineStreamingSession & session, const MoonshineStreamingModel & model);

} // namespace murmex::moonshine_streaming
