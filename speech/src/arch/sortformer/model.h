/*
 * Declares the objects that carry one standalone diarizer and the functions its operation table
 * points to. A model holds the weights, back ends and front end that its sessions read; a session
 * holds what changes from one recording to the next.
 */
#pragma once

// A standalone Sortformer diarization model and its session.

#include "arch/sortformer/sortformer.h"
#include "core/backend_select.h"
#include "core/gguf_file.h"
#include "core/model.h"
#include "diarize/diarize_session.h"
#include "frontend/mel_frontend.h"

#include <memory>
#include <vector>

namespace murmex::sortformer {

// The "SFDR" extension record of a diarization request.
struct DiarizeExt {
    uint64_t struct_size = sizeof(DiarizeExt);
    uint32_t kind = MURMEX_EXT_KIND_SFDR;
    uint32_t reserved0 = 0;
    uint32_t preset = 0; // a StreamPreset
    uint32_t reserved1 = 0;
};
// check_ext copies this record byte for byte from the caller's memory, so its layout is fixed: 8
// bytes of size and four 4-byte fields make 24, with no hidden padding.
static_assert(sizeof(DiarizeExt) == 24);

struct SortformerModel : murmex_model {
    SortformerModel();
    ~SortformerModel() override;

    SortformerWeights weights;
    // Holds the tensor descriptions, while weights_buffer holds their data.
    ggml_context * weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buffer = nullptr;
    DeviceSelection backends;
    std::unique_ptr<MelFrontend> frontend;
};

struct SortformerSession : murmex_diarize_session {
    ~SortformerSession() override;

    // Spectrogram of the latest request, one row of frames for each mel bin; overwritten by the
    // next one.
    std::vector<float> mel;
    DiarizerState state;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);

int max_speakers(const murmex_model * model);
murmex_diarize_session * init_session(murmex_model * model, const murmex_session_params * params);
murmex_status check_ext(const DiarizeParams & params);
murmex_status diarize(murmex_diarize_session * session, const float * samples, int n_samples,
                      const DiarizeParams & params, DiarizeResult & result);

extern const ArchOps ops;

} // namespace murmex::sortformer
