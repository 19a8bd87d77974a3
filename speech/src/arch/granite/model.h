#pragma once

// The Granite Speech model and session, and the family's load, session and run entries.

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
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

#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::granite {

extern const ArchOps ops;

struct SpecialTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1; // -1 when the vocabulary lacks it
    int32_t end_of_role = -1;
};

struct GraniteModel : murmex_model {
    GraniteModel();
    ~GraniteModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    PackedGateUp gate_up;
    std::unique_ptr<MelFrontend> frontend;
    std::string chat_template;
    SpecialTokens special;
    double ms_per_audio_token = 0.0;
};

struct GraniteSession : murmex_session {
    GraniteSession() = default;
    ~GraniteSession() override;
    void reset_hook() override {}

    std::vector<float> features;
    std::vector<float> audio_features; // n_audio rows of Hd
    int32_t n_audio = 0;
    int32_t n_generated = 0; // output tokens of the last single run
    bool flash_encoder = false;
    bool flash_decoder = true;
    causal_lm::KvCache single_cache;
    causal_lm::KvCache batched_cache;
    int32_t batched_n = 0;
    int32_t batched_ctx = 0;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);
murmex_status check_run_params(murmex_session * session, const murmex_run_params & params);

void set_capabilities(GraniteModel & model);
murmex_status lookup_special_tokens(const Tokenizer & vocab, SpecialTokens & out);
murmex_status fuse_batch_norm(GraniteModel & model);

// Replaces the session's compute context by an empty one of `mib` MiB (metadata only); 7 on failure.
murmex_status reset_compute_ctx(GraniteSession & session, size_t mib);
// The decoder's context: the session's n_ctx below the model's limit, else the limit.
int32_t decoder_context(const GraniteSession & session, const GraniteModel & model);
// New tokens the audio may need, before the run's floor and cap.
int64_t generation_budget(const GraniteModel & model, const murmex_run_params * params, int32_t n_audio);
// The session's scheduler, made on first use; false when it cannot be made.
bool ensure_scheduler(GraniteSession & session, const GraniteModel & model);

} // namespace murmex::granite
