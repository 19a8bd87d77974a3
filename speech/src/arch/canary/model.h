#pragma once

// The Canary model and session, and the family's load and session entries.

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
    bool encoder_flash = true;
    bool decoder_flash = true;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status check_run_params(murmex_session * session, const murmex_run_params & params);

// Folds each block's BatchNorm into scale and shift vectors on the last back end of the model.
murmex_status fold_batch_norms(CanaryModel & model);

} // namespace murmex::canary
