#pragma once

// The Qwen3-ASR model and session, and the family's load, session and run entries.

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/weights.h"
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

namespace murmex::qwen3_asr {

extern const ArchOps ops;

struct QwenAsrModel : murmex_model {
    QwenAsrModel();
    ~QwenAsrModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;
    ChatTemplateIds chat_ids;
    int32_t eos_id = -1;
    // Audio of one audio token in milliseconds; 0 when the front end has a zero.
    double ms_per_audio_token = 0.0;
};

struct QwenAsrSession : murmex_session {
    QwenAsrSession() = default;
    ~QwenAsrSession() override;

    KvCache kv;
    KvCache batch_kv;
    int32_t batch_kv_n = 0;
    int32_t batch_kv_window = 0;
    std::vector<float> mel;
    std::vector<float> encoder_out; // O x T_enc of the last utterance
    bool flash_encoder = false;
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

void set_capabilities(QwenAsrModel & model);
// The decoder cache geometry for the session's kv_type.
causal_lm::CacheGeometry kv_geometry(const QwenAsrModel & model, int32_t kv_type);

// The decoder context of a run: the session's n_ctx below the model's positions, else the positions.
int32_t run_context(int32_t session_n_ctx, int32_t max_positions);
// Twelve tokens per second of audio (T_enc without a token duration), at least 256, within the room left.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t context, int32_t prompt_tokens);
// The first of 1024, 2048, ... that holds `need` positions, at most `cap`.
int32_t kv_window(int64_t need, int32_t cap);

// Replaces the session's compute context by an empty one of `mib` MiB (metadata only); 0 or 7.
murmex_status reset_compute_ctx(QwenAsrSession & session, size_t mib);
// Creates the session's scheduler when it has none; 0 or 8.
murmex_status ensure_scheduler(QwenAsrSession & session, const QwenAsrModel & model, const char * label);

// The result fields of one utterance from its generated tokens.
void finalize_utterance(UtteranceResult & record, const QwenAsrModel & model,
                        const std::vector<int32_t> & tokens, const std::vector<int32_t> * hint,
                        int64_t n_samples);

} // namespace murmex::qwen3_asr
