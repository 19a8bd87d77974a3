#pragma once

// The Canary model and session, and the family's load and session entries.

#include "arch/canary/graphs.h"
#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::canary {

extern const ArchOps ops;

struct CanaryModel : murmex_model {
    CanaryModel();
    ~CanaryModel() override;
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights tensors;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * folded_ctx = nullptr;
    ggml_backend_buffer_t folded_buffer = nullptr;
    ggml_context * promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    // One encoder frame in milliseconds; 0 when the file's frame geometry has a zero.
    double frame_ms = 0.0;
};

struct CanarySession : murmex_session {
    CanarySession() = default;
    ~CanarySession() override;
    void reset_hook() override;

    const CanaryModel * cmodel = nullptr;
    ggml_tensor * encoder_out = nullptr;
    KvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> enc_host; // D x T_enc of the last encoding
    bool encoder_flash = true;
    bool decoder_flash = true;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status check_run_params(murmex_session * session, const murmex_run_params & params);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params);

// The session's result of a single run: kept tokens as text, the raw text with the prefix.
void finish_result(CanarySession & session, const CanaryModel & model, const murmex_run_params & params,
                   const std::vector<int32_t> & prefix, const std::vector<int32_t> & tokens,
                   int64_t decode_start);
// Tokens to generate, the first included: twelve per second of audio (T_enc frames without a frame
// duration), at least 512, at most what the decoder context leaves after the prompt.
int64_t generation_budget(double frame_ms, int64_t t_enc, int64_t n_ctx, int64_t p);
// Encoder frames of n mel frames after subsampling by f.
int64_t encoder_frames(int64_t n, int64_t f);
// The GPU roads: a fixed step graph per utterance and batched decoding (also on the CPU in tests).
bool uses_device_roads(const CanaryModel & model);
// Replaces the session's compute context by an empty one of `bytes` (metadata only).
bool reset_compute_context(CanarySession & session, size_t bytes);
// Encodes one utterance's features into `out` (D x T floats); T is set on success.
murmex_status encode_one_to_host(CanarySession & session, const CanaryModel & model,
                                 const std::vector<float> & mel, int n_frames, std::vector<float> & out,
                                 int & t, int64_t & encode_us, const char * label);

// Folds each block's BatchNorm into scale and shift vectors on the last back end of the model.
murmex_status fold_batch_norms(CanaryModel & model);

} // namespace murmex::canary
