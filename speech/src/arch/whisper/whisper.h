#pragma once

// The Whisper family: a log-mel encoder (two 1-D convolutions, learned positions, pre-norm blocks) and a
// text decoder with self- and cross-attention whose output head is the token embedding.

#include "arch/whisper/perf.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::whisper {

inline constexpr const char * family_name = "whisper";

// Samples and mel frames of one window when the file leaves them unset.
inline constexpr int32_t default_n_samples = 480000;
inline constexpr int32_t default_nb_max_frames = 3000;

extern const ArchOps ops;

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::string fe_type;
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
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// The window geometry the runs use: unset values replaced by their defaults.
int32_t window_samples(const HParams & hp);
int32_t window_frames(const HParams & hp);

struct EncoderLayer {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    // Q, K and V as one [E, 3E] product and its bias (K's part zero); null when the loader kept them apart.
    ggml_tensor * qkv_w = nullptr;
    ggml_tensor * qkv_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    // K and V as one [D, 2D] product and its bias (K's part zero); null when the loader kept them apart.
    ggml_tensor * cross_kv_w = nullptr;
    ggml_tensor * cross_kv_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct Weights {
    ggml_tensor * fe_mel_filterbank = nullptr;
    ggml_tensor * fe_window = nullptr;
    ggml_tensor * enc_conv0_w = nullptr;
    ggml_tensor * enc_conv0_b = nullptr;
    ggml_tensor * enc_conv1_w = nullptr;
    ggml_tensor * enc_conv1_b = nullptr;
    ggml_tensor * enc_pos_emb = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    ggml_tensor * enc_final_norm_b = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * dec_token_embd = nullptr;
    // The tied head's matrix: the token table, or its copy in the CPU's repacked layout with rows padded
    // (prepare_output_head); only its first dec_token_embd->ne[1] outputs are logits.
    ggml_tensor * dec_output_head = nullptr;
    ggml_tensor * dec_pos_emb = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * dec_final_norm_b = nullptr;
    std::vector<DecoderLayer> dec_layers;
};

struct WhisperModel : murmex_model {
    ~WhisperModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;
    DeviceSelection selection;
    ggml_backend_buffer_t weight_buffer = nullptr;
    // The joined attention inputs, made from the file's weights after they are read.
    ggml_context * joined_ctx = nullptr;
    ggml_backend_buffer_t joined_buffer = nullptr;
    // The output head's copy of the token table, when it has one.
    ggml_context * head_ctx = nullptr;
    ggml_backend_buffer_t head_buffer = nullptr;
    std::vector<std::string> language_names;
    std::vector<int32_t> language_token_ids;
    std::optional<MelFrontend> frontend;
    bool frontend_ready = false;
};

// The encoder output of the last pass, on the device: F32 [d, t].
struct EncOut {
    EncOut() = default;
    ~EncOut();
    EncOut(const EncOut &) = delete;
    EncOut & operator=(const EncOut &) = delete;

    ggml_tensor * tensor = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d = 0;
    int32_t t = 0;
};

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
    int32_t n_ctx = 0; // self length: decoder positions per utterance
    int32_t batch = 1;
    int32_t n_past = 0;
    int32_t n_past_copy = 0;
    int32_t n_cross = 0;        // encoder frames the cross caches were made for
    int32_t n_cross_padded = 0; // rows reserved per block and utterance
    bool cross_valid = false;
    // The CPU's cross layout: per block, keys head by head as [hd, t_enc] and values as [t_enc, d] (rows
    // padded to n_cross_padded); otherwise both as [d, t_enc], the form the GPU kernels want.
    bool cross_cpu_layout = false;
};

struct WhisperSession : murmex_session {
    ~WhisperSession() override;
    void reset_hook() override { compute_ctx_size = 0; }

    size_t compute_ctx_size = 0;
    EncOut enc_out;
    std::vector<float> enc_host;
    int32_t enc_len = 0;
    std::vector<float> mel; // frame-major: n_mels values per frame
    KvCache kv;
    bool encoder_flash = true;
    bool decoder_flash = true;
    std::vector<double> sampler_scratch;
    PerfCounters perf;
    std::vector<murmex_whisper_chunk_trace> chunk_traces; // one per window of the last run
};

// Parameters, frontend, tensors.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);
murmex_status read_optional_u32(const gguf_context * gguf, const char * key, int32_t & out);
murmex_status read_optional_i32_array(const gguf_context * gguf, const char * key,
                                      std::vector<int32_t> & out);
murmex_status read_optional_f32(const gguf_context * gguf, const char * key, float & out,
                                float default_value);
// The window geometry and the special ids against the vocabulary; both formats check them.
murmex_status check_geometry(const HParams & hp);
murmex_status build_frontend(const HParams & hp, std::vector<float> filterbank, std::vector<float> window,
                             WhisperModel & model);
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w);
// The matrices that may take the back end's repacked layout: used only as the first operand of products
// with F32 input (the token embedding is not one: its rows are also gathered), less the decoder's F16
// matrices, which token steps multiply one row at a time.
std::vector<ggml_tensor *> product_weights(const Weights & w);
// Whether the loader joins the encoder's Q, K and V of a layer, or a decoder layer's cross K and V, into
// one product: one type for the joined weights.
bool joins_encoder_qkv(const EncoderLayer & l);
bool joins_cross_kv(const DecoderLayer & l);
// Fills the joined weights and biases of every joinable layer from the loaded ones; the model keeps their
// context and buffer.
murmex_status join_attention_inputs(WhisperModel & model);
// Sets the output head: on a CPU primary a copy of a non-F16 token table, padded with zero rows, in the
// repacked layout (the table itself is also looked up row by row, which that layout does not allow);
// otherwise the table itself. Call after the weights are read.
murmex_status prepare_output_head(WhisperModel & model);
void set_default_capabilities(WhisperModel & model);
std::vector<float> hann_window_periodic(int n);

// Model and sessions.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
// Every utterance through the single run, in order.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);

bool enc_out_init(EncOut & out, ggml_backend_t backend, int d, int t);
void enc_out_free(EncOut & out);
bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_self, int n_cross, int d, int n_layers,
                   int type);
bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_self, int n_cross, int d,
                           int n_layers, int batch, int type);
void kv_cache_free(KvCache & cache);
// The cache element type for a requested kind (0 automatic, 1 F32, 2 F16).
ggml_type choose_kv_type(const WhisperModel & model, int requested);
bool ensure_compute_ctx(WhisperSession & session, size_t bytes);

// Graphs.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * conv2_out = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_out = nullptr;
    ggml_tensor * first_block_out = nullptr;
    ggml_tensor * last_block_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * encoder_out = nullptr;
    ggml_tensor * causal_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph {
    ggml_tensor * token_id = nullptr;
    ggml_tensor * pos_id = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * logits = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// flags of build_decoder_kv_graph and build_step_graph_batched.
inline constexpr int decoder_raw_logits = 1 << 0;
inline constexpr int decoder_flash = 1 << 8;

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                  const KvCache & kv, ggml_tensor * encoder_out, int t_enc);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int seq_len,
                                 int t_enc, bool flash);
DecoderGraph build_decoder_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                    const KvCache & kv, int n_tokens, int n_past, int t_enc, int kv_pad,
                                    int flags);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCache & kv,
                           int max_n_kv, int t_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCache & kv, int t, int batch);
StepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                   const KvCache & kv, int window, int t, int batch, int flags);

// Attention blocks of the decoder graphs. `kv_source` null: self-attention over x.
ggml_tensor * multi_head_attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_source,
                                   ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b,
                                   ggml_tensor * k_w, ggml_tensor * v_w, ggml_tensor * v_b,
                                   ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d, bool flash);
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * h, const KvCache & kv, ggml_tensor * mask,
                              ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b,
                              int n_heads, int d, int layer, int t_enc, bool flash);

// Prompting: vocabulary terms and context prompt as previous-text tokens within `budget`.
murmex_status build_vocabulary_prompt(const WhisperModel & model, const murmex_run_params & params,
                                      int budget, int first_special_id, std::vector<int32_t> & out);

} // namespace murmex::whisper
