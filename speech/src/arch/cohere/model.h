#pragma once

// The Cohere model and session, and the family's load, session and run entries.

#include "arch/cohere/graphs.h"
#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::cohere {

extern const ArchOps ops;

inline constexpr int prompt_length = 10;

struct CohereModel : murmex_model {
    CohereModel();
    ~CohereModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    // Audio of one encoder frame in milliseconds; 0 when the frame geometry has a zero.
    double frame_ms = 0.0;
};

struct CohereSession : murmex_session {
    CohereSession() = default;
    ~CohereSession() override;
    void reset_hook() override {}

    KvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> encoder_host; // H x T_enc of the last encoding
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

// Load-time weight work.
void set_default_capabilities(CohereModel & model);
murmex_status fold_batch_norm(CohereModel & model);
void fuse_q_bias(CohereModel & model);
murmex_status promote_conv_weights(CohereModel & model);

// The ten prompt pieces for `language` ("en" when null or empty).
std::array<std::string, prompt_length> prompt_pieces(const char * language);
// Their ids; false (with `missing` set) for a piece the vocabulary lacks.
bool prompt_ids(const Tokenizer & vocab, const char * language, std::vector<int32_t> & ids,
                std::string & missing);

// Self-attention positions of a new single cache: the session's n_ctx below the model's limit, else the
// limit (1024 without one).
int64_t context_capacity(int32_t session_n_ctx, int32_t max_seq_len);
// Twelve tokens per second of audio (T_enc frames without a frame duration), at least 512.
int64_t generation_budget(double frame_ms, int64_t t_enc);
// The first of 1024, 2048, ... that holds `need` positions, at most `cap`.
int64_t window_for(int64_t need, int64_t cap);

// The GPU roads: a fixed step graph and batched decoding (also on the CPU in tests).
bool uses_device_roads(const CohereModel & model);
// Replaces the session's compute context by an empty one of `bytes` (metadata only).
bool reset_compute_context(CohereSession & session, size_t bytes);
// The attention element type of the encoder for the session's kv_type.
int32_t attention_precision(int32_t kv_type);
// Encodes one utterance's features into `out` (H x T floats); T is set on success. A failure is logged
// with `label`.
murmex_status encode_one_to_host(CohereSession & session, const CohereModel & model,
                                 const std::vector<float> & mel, int n_frames, std::vector<float> & out,
                                 int & t, int64_t & encode_us, const char * label);

// The session's result from generated tokens; nothing without tokens.
void finish_result(CohereSession & session, const CohereModel & model, const std::vector<int32_t> & tokens,
                   int64_t decode_start);
// The text of tokens as a result keeps it: one leading space removed.
std::string result_text(const std::string & raw);

} // namespace murmex::cohere
