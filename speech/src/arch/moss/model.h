#pragma once

// The MOSS model and session, and the family's load, session, run and text entries.

#include "arch/moss/graphs.h"
#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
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
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::moss {

extern const ArchOps ops;

inline constexpr const char * default_variant = "moss-transcribe-diarize";
// Positions kept free for the generated text.
inline constexpr int32_t generation_reserve = 256;

struct MossModel : murmex_model {
    MossModel();
    ~MossModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    MossHParams hparams;
    MossWeights weights;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_pieces = 0;
    DeviceSelection backends;
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    PackedGateUp packed;
    std::unique_ptr<MelFrontend> frontend;
};

struct MossSession : murmex_session {
    MossSession() = default;
    ~MossSession() override;

    KvCache kv;
    KvCache batch_kv;
    int32_t batch_kv_size = 0;
    int32_t batch_kv_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeddings; // hidden_size per audio token, in time order
    uint8_t encoder_use_flash = 1;
    uint8_t decoder_use_flash = 1;
};

// Per-operation timings of the scheduler's node-by-node evaluation.
struct OpProfile {
    std::array<int64_t, 101> time_us{};
    std::array<int64_t, 101> count{};
    int64_t start_us = 0;
};

// A turn of the transcript: times in milliseconds, -1 unknown.
struct SpeakerTurn {
    int64_t start = -1;
    int64_t end = -1;
    int32_t speaker = 1;
    std::string text;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);

void set_capabilities(MossModel & model);
bool vocabulary_round_trips(const MossModel & model);

// Shared by the runs.
bool abort_requested(murmex_session & session);
murmex_status reset_compute_context(MossSession & session, size_t mib);
murmex_status ensure_scheduler(MossSession & session, const MossModel & model);
int32_t context_length(const MossSession & session, const MossModel & model);
int kv_element_type(const MossSession & session);

// The audio of one utterance into decoder-width embeddings, `t_enc` of them; dumps the stages when `dump`.
murmex_status encode(MossSession & session, const MossModel & model, const float * samples, int64_t n_samples,
                     bool dump, std::vector<float> & out, int32_t & t_enc, int64_t & mel_us, int64_t & encode_us);
// One chunk's mel [num_mel_bins rows of n_frames] through the encoder: [n_frames / 2, d_model] frames.
murmex_status encode_chunk(MossSession & session, const MossModel & model, const float * mel, int n_frames,
                           bool dump, std::vector<float> & frames, int64_t & encode_us);
// Kept frames [t_trim, d_model] through the merge and adaptor.
murmex_status run_adaptor(MossSession & session, const MossModel & model, const std::vector<float> & frames,
                          int t_trim, bool dump, std::vector<float> & out, int64_t & encode_us);

// Prompts.
void build_audio_span(const MossHParams & hp, int t_enc, std::vector<int32_t> & tokens,
                      std::vector<int32_t> & positions);
void build_prompt(const MossHParams & hp, int t_enc, std::vector<int32_t> & prompt, std::vector<int32_t> & positions,
                  const std::vector<int32_t> * replacement_suffix);
murmex_status build_vocabulary_suffix(const MossModel & model, const murmex_run_params * params, int32_t budget,
                                      std::vector<int32_t> & suffix, int32_t & used);

// The prompt through the decoder into the session's cache in chunks of `chunk`; last-position logits.
murmex_status prefill(MossSession & session, const MossModel & model, const std::vector<int32_t> & prompt,
                      const std::vector<float> & audio_rows, const std::vector<float> & keep, int chunk,
                      std::vector<float> & logits);
// The single-shot prefill (the cache must be cleared first).
murmex_status prefill_single(MossSession & session, const MossModel & model, const std::vector<int32_t> & prompt,
                             const std::vector<float> & audio_rows, const std::vector<float> & keep,
                             std::vector<float> & logits);

// Transcript text.
bool parse_time_marker(const std::string & text, size_t pos, int64_t & ms, size_t & after);
bool parse_transcript(const std::string & text, int64_t duration_ms, std::vector<SegmentResult> & segments,
                      std::vector<SpeakerSegmentResult> & speakers, std::string & full_text);
std::string trim_spaces(const std::string & text);
void apply_run_options(const murmex_run_params * params, std::vector<SegmentResult> & segments,
                       std::vector<SpeakerSegmentResult> & speakers);
int32_t returned_timestamp_kind(const murmex_run_params * params);
void store_transcript(MossSession & session, const murmex_run_params * params, const std::string & text,
                      int64_t duration_ms);
void store_transcript(UtteranceResult & result, const murmex_run_params * params, const std::string & text,
                      int64_t duration_ms);

// Profiler.
bool profile_eval_callback(ggml_tensor * tensor, bool ask, void * profile);
void print_op_profile(const char * label, const OpProfile & profile);

} // namespace murmex::moss
