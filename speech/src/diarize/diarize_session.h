#pragma once

// The diarization role: the sub-table a diarizer family publishes, its request and result records and
// the session base every diarizer session derives from. No public function reaches it yet; these
// operations are the contract for one.

#include "core/session.h"
#include "murmex.h"

#include <cstdint>
#include <vector>

struct murmex_diarize_session : murmex::SessionCore {};

namespace murmex {

struct DiarizeParams {
    uint64_t struct_size = sizeof(DiarizeParams);
    const void * ext = nullptr;
};

struct DiarizeResult {
    std::vector<float> probs; // n_frames rows of n_speakers
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

struct DiarizeOps {
    int (*info)(const murmex_model * model);
    // Builds a new family session; throws on failure.
    murmex_diarize_session * (*init_session)(murmex_model * model, const murmex_session_params * params);
    murmex_status (*accepts_ext_kind)(const DiarizeParams & params);
    murmex_status (*forward)(murmex_diarize_session * session, const float * samples, int n_samples,
                             const DiarizeParams & params, DiarizeResult & result);
};

} // namespace murmex
