#pragma once

// The Voxtral model and session, and the family's load, session and run entries.

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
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

namespace murmex::voxtral {

extern const ArchOps ops;

inline constexpr const char * default_variant = "voxtral-mini-3b-2507";
// Positions kept free for the prompt text and the generated text when sizing audio.
inline constexpr int32_t generation_reserve = 448;
inline constexpr int32_t prompt_prefix = 3;

struct ControlTokens {
    int32_t bos = -1;
    int32_t inst = -1;
    int32_t begin_audio = -1;
    int32_t inst_end = -1;
    int32_t transcribe = -1;
    int32_t eos = -1;
};

struct VoxtralModel : murmex_model {
    VoxtralModel();
    ~VoxtralModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<MelFrontend> frontend;
    ControlTokens control;
};

struct VoxtralSession : murmex_session {
    VoxtralSession() = default;
    ~VoxtralSession() override;

    KvCache kv;
    KvCache batch_kv;
    int32_t batch_kv_slots = 0;
    int32_t batch_kv_window = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeddings; // hidden_size per audio token, in time order
    bool flash_encoder = true;
    bool flash_decoder = true;
};

struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);

void set_capability_defaults(VoxtralModel & model);
murmex_status resolve_control_tokens(const Tokenizer & vocab, ControlTokens & control);

// Prompts.
bool instruction_text(const murmex_run_params * params, std::string & out);
// The name of a translation target ("de" -> "German"); any other code is its own name.
std::string target_name(const char * code);
murmex_status build_transcription_prompt(const VoxtralModel & model, const char * language, int n_audio,
                                         Prompt & out);
murmex_status build_instruct_prompt(const VoxtralModel & model, const std::string & instruction, int n_audio,
                                    Prompt & out);
// The instruct layout when the run has an instruction, else the transcription layout.
murmex_status build_prompt(const VoxtralModel & model, const murmex_run_params * params, int n_audio,
                           Prompt & out);

// Shared by the runs.
bool abort_requested(murmex_session & session);
bool reset_compute_context(VoxtralSession & session, size_t bytes);
murmex_status ensure_scheduler(VoxtralSession & session, const VoxtralModel & model, const char * label);
// The decoder context of a session: its n_ctx below the model's limit, else the limit.
int32_t context_length(const VoxtralSession & session, const VoxtralModel & model);
int kv_element_type(const VoxtralSession & session);
// The text of generated ids: the tokenizer's decoding without surrounding white space.
std::string trim_text(const std::string & raw);

// The audio stage of a single run: features, then every window through the encoder into
// session.audio_embeddings. `n_windows` is set on success.
murmex_status encode_audio(VoxtralSession & session, const VoxtralModel & model, const float * samples,
                           int64_t n_samples, int64_t & n_windows);
// Encodes `n_windows` windows of frame-major mel blocks ([num_mel_bins, frames_per_window] each) one at a
// time into `out`.
murmex_status encode_windows(VoxtralSession & session, const VoxtralModel & model, const float * mel,
                             int64_t n_mel_frames, int64_t n_windows, std::vector<float> & out);

// The prompt through the decoder, into the cleared single cache; the logits of the last position in
// `logits`. Chunked when the prompt is longer than `chunk`.
murmex_status prefill(VoxtralSession & session, const VoxtralModel & model, const std::vector<int32_t> & ids,
                      int audio_start, int n_audio, int chunk, std::vector<float> & logits);
murmex_status prefill_single(VoxtralSession & session, const VoxtralModel & model, const Prompt & prompt,
                             int n_audio, std::vector<float> & logits);
murmex_status prepare_step_graph(VoxtralSession & session, StepGraph & step, const VoxtralModel & model,
                                 int window);

} // namespace murmex::voxtral
