/*
 * Separates what a loaded Parakeet model owns from what a single session changes. load_model fills
 * a ParakeetModel, and init_context creates a ParakeetSession that points back to it. run and
 * run_batch then work on the session, which keeps the buffers, decoder output and stream state,
 * and reads the model through a pointer to const.
 */
#pragma once

// The Parakeet model and session, and the family's load and session entries.

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "arch/parakeet/projected_positions.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/weights.h"
#include "arch/sortformer/sortformer.h"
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

namespace murmex::parakeet {

extern const ArchOps ops;

// The weight contexts and buffers are raw pointers in pairs, released by the destructor. The
// tensor pointers in weights may lead into the loaded, the folded or the promoted pair, so all of
// them must stay alive as long as the model is used.
struct ParakeetModel : murmex_model {
    ParakeetModel();
    ~ParakeetModel() override;
    // The base interface is const but returns a mutable pointer, hence the cast; it points at a
    // member and must not be deleted.
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    ModelHParams hparams;
    ParakeetWeights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * folded_ctx = nullptr;
    ggml_backend_buffer_t folded_buffer = nullptr;
    ggml_context * promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
    DecoderWeights decoder;
    // The embedded speaker diarizer of multi-speaker models, with its folded norms and own front end.
    std::unique_ptr<sortformer::SortformerWeights> diarizer;
    ggml_context * diarizer_folded_ctx = nullptr;
    ggml_backend_buffer_t diarizer_folded_buffer = nullptr;
    std::unique_ptr<MelFrontend> diarizer_frontend;
};

struct ParakeetSession : murmex_session {
    ParakeetSession() = default;
    ~ParakeetSession() override;
    void reset_hook() override;

    // The same object as the base's model pointer, already cast to the family's type.
    const ParakeetModel * pmodel = nullptr;
    // Not owned; reset_hook sets it to null so that no stale tensor is read.
    ggml_tensor * last_encoder_out = nullptr;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> enc_out;
    std::vector<DecodedToken> decoded;
    sortformer::DiarizerState diarizer_state;
    StreamState stream;
    SessionPositions positions;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params);

// Folds each block's BatchNorm into scale and shift vectors on the last back end of the model.
murmex_status fold_batch_norms(ParakeetModel & model);

} // namespace murmex::parakeet
