#pragma once

// The Moonshine family: a raw-waveform encoder (convolution stem, rotary transformer) and a transformer
// decoder with cross-attention whose output head is the token embedding.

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

namespace murmex::moonshine {

inline constexpr const char * family_name = "moonshine";

extern const ArchOps ops;

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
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

// After load the three stem kernels are the tap-major matrices of blocks/windowed_conv.h: conv0_w
// [k0 padded to whole SIMD blocks, C0] F32; conv1_w [k1·C0, C1] and conv2_w [k2·C1, C2], F16 where the CPU
// keeps them as product panels (which read the windows in place), else F32.
struct Weights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * groupnorm_w = nullptr;
    ggml_tensor * groupnorm_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    std::vector<DecoderLayer> dec_layers;
    // What the head multiplies with: the token embedding, or a copy of it in the CPU's repacked layout.
    ggml_tensor * output_head = nullptr;
};

struct MoonshineModel : murmex_model {
    ~MoonshineModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;
    DeviceSelection selection;
    ggml_backend_buffer_t weight_buffer = nullptr;
    // The rearranged stem kernels (the file's own are released after load) and the head's copy.
    ggml_context * prepared_ctx = nullptr;
    ggml_backend_buffer_t prepared_buffer = nullptr;
};

// Self-attention keys/values per decoder position and cross-attention keys/values per encoder frame.
struct KvCache {
    KvCache() = default;
    ~KvCache();
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;

    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_past_copy = 0;
    int32_t n_cross = 0;
    int64_t cross_d = 0; // width of a cross-cache row: the heads at their padded width
    int32_t batch = 1;
    bool cross_ready = false;
};

struct MoonshineSession : murmex_session {
    ~MoonshineSession() override;

    std::vector<float> encoder_out; // d × T_enc, frame-major
    int32_t t_enc = 0;
    KvCache kv;
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// Loading.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w);
// The layer matrices, which are read only as the first operand of products with F32 input (and so may be
// kept repacked for the CPU's integer kernels), less the token steps' F16 ones; the token table, which is
// also looked up, is not one.
std::vector<ggml_tensor *> product_weights(const Weights & w);
void set_default_capabilities(MoonshineModel & model);
// The stem kernels as the file holds them, which the load stages and rearranges.
std::vector<ggml_tensor *> stem_kernels(const Weights & w);
// After the file's data is loaded: puts the stem kernels into the model's own buffer in the windowed
// products' layout and the head's copy of the token embedding where the CPU keeps it repacked, and points
// the weights at them.
murmex_status prepare_weights(MoonshineModel & model);

// The KV cache; element type GGML_TYPE_F32 or GGML_TYPE_F16.
// Rows of d values; d_cross, when given, is the width of the cross-attention rows (d when 0).
bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int n_layers,
                   int type, int64_t d_cross = 0);
bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_cross, int d,
                           int n_layers, int type, int batch, int64_t d_cross = 0);
void kv_cache_free(KvCache & cache);

// Graphs.
struct EncoderGraph {
    ggml_tensor * audio_input = nullptr; // the samples and zeros for the first kernel's padded taps
    ggml_tensor * audio = nullptr;       // the samples alone: a view of the input
    ggml_tensor * positions = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * conv1 = nullptr;
    ggml_tensor * groupnorm = nullptr;
    ggml_tensor * conv2 = nullptr;
    ggml_tensor * conv3 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * tokens = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * argmax = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logprobs = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph {
    ggml_tensor * token = nullptr;
    ggml_tensor * position = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor * tokens = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * argmax = nullptr;
    int32_t n_kv = 0;
    int32_t batch = 0;
    ggml_cgraph * graph = nullptr;
};

// Frames the stem makes of n samples; 0 when the input is too short.
int32_t encoder_frames(const HParams & hp, int n_samples);

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_samples,
                                 bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, int t_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t_max, int batch);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const KvCache & kv, int n_tokens, int n_past, int t_enc, bool with_argmax,
                                 bool flash);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, int t_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int n_kv, int t_max, int batch, bool flash);

// Runs.
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);
bool reset_compute_context(MoonshineSession & session, size_t bytes);

// Tokens one utterance of n_samples may yield: 6.5 per second of audio plus 24, never past the position
// cap. The maker bounds generation by the audio's length so that a decoder which starts looping on short
// audio stops early; the 24 keep very short commands whole.
int generation_budget(const HParams & hp, int n_samples);
// Whether the budget, not the position cap, is what bounds this utterance.
bool budget_below_cap(const HParams & hp, int n_samples);

// Whether the fixed-graph (GPU) roads are taken for this model.
bool uses_device_roads(const MoonshineModel & model);

} // namespace murmex::moonshine
