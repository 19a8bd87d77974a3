#pragma once

// The Voxtral realtime model and session, and every operation of the family: load, session, time
// conditioning, graphs, the offline run, the stream and the batch.

#include "arch/voxtral_realtime/hparams.h"
#include "blocks/gate_up_pack.h"
#include "blocks/kv_cache.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::voxtral_realtime {

using causal_lm::KvCache;

extern const ArchOps ops;

inline constexpr const char * default_variant = "voxtral-mini-4b-realtime-2602";
inline constexpr int32_t left_pad_tokens = 32;
inline constexpr int32_t offline_delay = 30;
// Audio tokens of silence behind the audio beyond the delay.
inline constexpr int32_t right_pad_extra = 11;
// Fixed ids the decoding embeds: the draft for an unknown continuation and the teacher-forced filler.
inline constexpr int32_t draft_fallback_id = 32;
inline constexpr int32_t filler_id = 11;
inline constexpr int32_t encoder_cache_positions = 1536;
inline constexpr int32_t encoder_chunk_frames = 512;
// The largest encoder window the streaming cache holds beside a full chunk after a shift.
inline constexpr int32_t max_stream_encoder_window = encoder_cache_positions - encoder_chunk_frames;
inline constexpr int32_t max_spec_drafts = 8;

struct EncoderLayer {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * down_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * gate_up = nullptr; // filled by the packing step of the load
    ggml_tensor * ada_1 = nullptr;
    ggml_tensor * ada_2 = nullptr;
};

struct Weights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncoderLayer> enc;
    ggml_tensor * proj_1 = nullptr;
    ggml_tensor * proj_2 = nullptr;
    ggml_tensor * token_embd = nullptr;
    std::vector<DecoderLayer> dec;
    ggml_tensor * output_norm = nullptr;
    ggml_tensor * inv_freq = nullptr;
};

struct SpecialTokens {
    int32_t bos_id = -1;
    int32_t streaming_pad_id = -1;
    int32_t eos_id = -1;
    int32_t n_left_pad_tokens = left_pad_tokens;
};

struct Model : murmex_model {
    Model();
    ~Model() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<MelFrontend> frontend;
    SpecialTokens special;
};

// Microseconds of the stream's stages.
struct StreamTiming {
    int64_t features = 0;
    int64_t conv = 0;
    int64_t encoder = 0;
    int64_t encoder_compute = 0;
    int64_t decoder = 0;
};

struct Session : murmex_session {
    Session() = default;
    ~Session() override;

    KvCache kv;
    KvCache kv_batched;
    int32_t kv_batched_n_seq = 0;
    int32_t kv_batched_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeds;
    std::vector<int32_t> run_tokens; // generated tokens of the last offline run, end-of-sequence excluded
    int64_t prefill_us = 0;          // the prompt pass of the last offline run
    ggml_context * ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor * ada_scale_all = nullptr;
    int32_t ada_delay = -1;
    int32_t ada_computations = 0; // how often the scales were computed (for the tests)
    bool enc_flash = true;
    bool dec_flash = true;

    // Streaming state.
    std::vector<float> pending_pcm;
    uint64_t pcm_dropped = 0;
    int32_t num_delay_tokens = -1;
    int32_t min_decode_interval_ms = 1000;
    int64_t samples_at_last_process = 0;
    int32_t mel_consumed = 0;
    std::vector<float> conv0_cache;
    std::vector<float> conv1_cache;
    KvCache enc_kv;
    int32_t enc_write_slot = 0;
    int32_t enc_base = 0;
    int32_t enc_total = 0;
    std::vector<float> stream_embeds;
    int32_t stream_embeds_first = 0;
    int32_t n_audio_tokens = 0;
    bool prefilled = false;
    int32_t cur_pos = 0;
    int32_t last_token = 0;
    bool done = false;
    std::vector<int32_t> generated;
    int32_t final_token_limit = -1;
    bool truncation_warned = false;
    std::vector<float> logits_dump;
    std::vector<float> logits_dump_gen8;
    StreamTiming timing;
};

// Load and session.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
int kv_element_type(const Session & session);

// The delay-conditioned feed-forward scales of every decoder layer, in session.ada_scale_all.
murmex_status apply_ada_time_scale(Session & session, const Model & model, int32_t delay);
// The sinusoidal embedding of `delay` (cosines, then sines) over `dim` floats.
std::vector<float> time_embedding(const std::vector<float> & inv_freq, int32_t delay, int32_t dim);

// Shared helpers of the runs.
bool reset_compute_context(Session & session, size_t bytes);
murmex_status ensure_scheduler(Session & session, const Model & model);
int32_t first_max(const float * logits, int32_t n);
std::string tokens_to_text(const Model & model, const std::vector<int32_t> & tokens);
// Padded sample count: 32 tokens in front, the audio in whole tokens, delay + 11 tokens behind; -1 when
// it would not fit the front end's 64-bit sample count.
int64_t padded_samples(const HParams & hp, int64_t n_samples, int32_t delay);
int32_t spec_drafts(const murmex_run_params * params);
// The offline prompt: BOS, then a streaming pad for each left-pad and delay token.
std::vector<int32_t> offline_prompt(const Model & model, int32_t delay);

// Offline run.
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
// Features of the clip padded as padded_samples lays it out into session.mel (bins-major); frames in
// `frames`.
murmex_status offline_features(Session & session, const Model & model, const float * samples, int64_t n,
                               int32_t delay, int32_t & frames);
murmex_status run_offline(Session & session, const Model & model, const float * samples, int64_t n_samples,
                          int32_t delay, bool dump, int32_t k, std::string & text);

// Stream.
murmex_status stream_process(Session & session, const Model & model, bool final, bool & changed);
murmex_status stream_check_params(murmex_session * session, const murmex_run_params & params,
                                  const murmex_stream_params & stream_params);
murmex_status stream_begin(murmex_session * session, const murmex_run_params & params,
                           const murmex_stream_params & stream_params);
murmex_status stream_feed(murmex_session * session, const float * samples, int n_samples,
                          murmex_stream_update * update);
murmex_status stream_finalize(murmex_session * session, murmex_stream_update * update);
void stream_reset(murmex_session * session);
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);

// Batch.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples,
                        int n, const murmex_run_params & params);

} // namespace murmex::voxtral_realtime
