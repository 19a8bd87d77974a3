#pragma once

// The Canary-Qwen model and session, and the family's load, session and run entries.

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "blocks/gate_up_pack.h"
#include "blocks/kv_cache.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "decode/lm_cache.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::canary_qwen {

extern const ArchOps ops;

using causal_lm::KvCache;

// Ids of the chat-template pieces, in lookup order; -1 until resolved.
struct ChatPieceIds {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

inline constexpr const char * chat_pieces[4] = {"<|im_start|>", "<|im_end|>", "user", "assistant"};
inline constexpr const char * prefix_text = "user\nTranscribe the following: ";

// What the runs size their prompt and output by; all zero when the file's geometry has a zero.
struct DecoderLimits {
    bool present = false;
    int32_t context = 0;
    int32_t prompt_reserve = 0;
    int32_t min_output = 0;
    double ms_per_audio_position = 0.0;
    int64_t kv_elements_per_position = 0;
};

inline constexpr int32_t prompt_reserve = 32;
inline constexpr int32_t min_output_tokens = 256;

struct CanaryQwenModel : murmex_model {
    CanaryQwenModel();
    ~CanaryQwenModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * folded_ctx = nullptr;
    ggml_backend_buffer_t folded_buffer = nullptr;
    ggml_context * promoted_conv_ctx = nullptr;
    ggml_backend_buffer_t promoted_conv_buffer = nullptr;
    ggml_context * promoted_linear_ctx = nullptr;
    ggml_backend_buffer_t promoted_linear_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<MelFrontend> frontend;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    ChatPieceIds chat_ids;
    DecoderLimits limits;
};

struct CanaryQwenSession : murmex_session {
    CanaryQwenSession() = default;
    ~CanaryQwenSession() override;

    KvCache kv;
    KvCache batch_kv;
    int32_t batch_kv_batch = 0;
    int32_t batch_kv_n_ctx = 0;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> encoder_out; // output_dim x T_audio of the last encoded utterance
    bool encoder_flash = false;
    bool decoder_flash = true;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);

void model_update(CanaryQwenModel & model);
// The decoder cache geometry for the session's kv_type.
causal_lm::CacheGeometry kv_geometry(const CanaryQwenModel & model, int32_t kv_type);
murmex_status encode_chat_template(const Tokenizer & vocab, ChatPieceIds & ids);
murmex_status build_prompt_affixes(CanaryQwenModel & model);

// Weight preparation at load, in this order; 0 or 7.
murmex_status fold_batch_norm(CanaryQwenModel & model);
murmex_status promote_f16_conv_weights(CanaryQwenModel & model);
murmex_status promote_bf16_linear_weights(CanaryQwenModel & model);

// The sizes of one run.
struct RunLimits {
    int32_t cap = 0;     // decoder positions the run may use
    int32_t budget = 0;  // new tokens
    int32_t n_kv = 0;    // KV positions: a power of two from 1024, at most the cap
};
int32_t context_cap(int32_t session_n_ctx, int32_t max_positions);
// Twelve tokens per second of audio (T_audio itself without a frame duration), at least 256, within the
// room the cap leaves after the prompt.
int32_t generation_budget(double ms_per_audio_position, int64_t t_audio, int64_t cap, int64_t t_prompt);
// The smallest power of two from 1024 that holds `need`, at most `cap`.
int32_t kv_positions(int64_t need, int64_t cap);
RunLimits run_limits(const CanaryQwenModel & model, int32_t session_n_ctx, int64_t t_prompt, int64_t t_audio);

// The prompt of one utterance: prefix, T_audio placeholders, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel & model, int32_t t_audio);

// Replaces the session's compute context by an empty one of `mib` MiB (metadata only); 0 or 7.
murmex_status reset_compute_context(CanaryQwenSession & session, size_t mib);
// Creates the session's scheduler when it has none; 0 or 8.
murmex_status ensure_scheduler(CanaryQwenSession & session, const CanaryQwenModel & model, const char * label);
// One utterance's features through the encoder graph into `out` (output_dim x T floats); T set on success.
murmex_status encode_features(CanaryQwenSession & session, const CanaryQwenModel & model,
                              const std::vector<float> & mel, int n_frames, std::vector<float> & out,
                              int32_t & t_audio, int64_t & encode_us, bool log_errors);
// Drops one trailing end id and decodes the rest.
std::string transcript(const CanaryQwenModel & model, std::vector<int32_t> tokens);

} // namespace murmex::canary_qwen
