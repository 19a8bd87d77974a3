#pragma once

// The Granite Speech 5 CTC family: a conformer encoder over stacked log-mel frames with deltas, block-local
// Shaw attention, stride-2 subsampling inside chosen blocks, one self-conditioning step on intermediate CTC
// posteriors, and a CTC head decoded greedily. Settings, weights, model and session objects, entries.

#include "blocks/granite_conformer.h"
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
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::granite5_ctc {

inline constexpr const char * family_name = "granite5_ctc";
inline constexpr const char * default_variant = "granite-speech-5.0-470m-turboctc";

extern const ArchOps ops;

struct HParams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers; // sorted ascending
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    int32_t delta_win_length = 0;
    int32_t stack_factor = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;
    float logmel_floor_db = 0.0f;
    bool deltas = true;

    int64_t inner() const { return int64_t{hidden} * conv_expansion; }
    bool subsamples(int32_t block) const;
};

// The block's `ff*_up` / `ff*_down` slots hold linear1 / linear2; `norm_post` holds norm_out.
using BlockWeights = granite_conformer::BlockWeights;

struct Weights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;
    ggml_tensor * ctc_bypass_b = nullptr;
    std::vector<BlockWeights> blocks;
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
};

struct Granite5CtcModel : murmex_model {
    Granite5CtcModel();
    ~Granite5CtcModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct Granite5CtcSession : murmex_session {
    Granite5CtcSession() = default;
    ~Granite5CtcSession() override;

    std::vector<float> features; // B × T × input_dim, frame-major per utterance
    std::vector<float> logits;
};

// One distinct sequence length met in the block stack, with its masks.
struct LengthGroup {
    int32_t length = 0;
    int32_t blocks = 0;                 // ⌈length / C⌉
    ggml_tensor * pad_mask = nullptr;   // [C, C, blocks × B]
    ggml_tensor * zero_pad = nullptr;   // [E, blocks × C − length, B], when length < blocks × C
    ggml_tensor * frame_mask = nullptr; // [1, length, B], when the utterances' lengths differ
    std::vector<int32_t> counts;        // per-utterance frames at this stage
};

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;   // [input_dim, T, B]
    ggml_tensor * pos_rows = nullptr; // I32 [2C − 1]
    std::vector<LengthGroup> groups;
    std::vector<int32_t> block_group;
    ggml_tensor * out = nullptr;    // [E, T_out, B]
    ggml_tensor * logits = nullptr; // [V, T_out, B]
    ggml_cgraph * graph = nullptr;
    int32_t t_out = 0;
    int32_t batch = 0;
    std::vector<int32_t> out_counts;
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

struct CtcToken {
    int32_t id = 0;
    float p = 0.0f;
    int32_t frame = 0;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status read_hparams(const gguf_context * ctx, HParams & hp);
murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w);
void set_capabilities(murmex_model & model);

// Stacked features of one utterance into `out` (T_enc × input_dim, frame-major).
murmex_status compute_features(const MelFrontend & frontend, const HParams & hp, const float * samples,
                               int n_samples, int n_threads, std::vector<float> & out, int32_t & t_enc);

std::vector<int32_t> rel_pos_rows(int32_t c, int32_t p);
// One group's additive block mask, utterance-major, then block, query row, key column.
std::vector<float> block_pad_mask(int32_t c, int32_t length, const std::vector<int32_t> & counts);
std::vector<float> frame_valid_mask(int32_t length, const std::vector<int32_t> & counts);
// `counts` empty: one utterance of T frames.
// Whether `t` feature frames keep at least one frame through every subsampling block.
bool survives_subsampling(const HParams & hp, int32_t t);
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t,
                                 const std::vector<int32_t> & counts);
murmex_status run_encoder(Granite5CtcSession & session, const Granite5CtcModel & model, int32_t t,
                          const std::vector<int32_t> & counts, EncoderGraph & out);

void greedy_ctc(const float * logits, int32_t t, int32_t v, int32_t blank, std::vector<CtcToken> & out);
void commit_results(murmex_session & session, const Tokenizer & vocab, const std::vector<CtcToken> & tokens,
                    int64_t duration_ms);
void decode_logits(Granite5CtcSession & session, const Granite5CtcModel & model, const float * logits,
                   int32_t t, int32_t v, int64_t duration_ms, int batch_index);
std::string normalize_whitespace(const std::string & raw);

// The run parameters change nothing: the model has one behaviour.
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);

} // namespace murmex::granite5_ctc
