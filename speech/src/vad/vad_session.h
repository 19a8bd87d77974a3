#pragma once

// The voice-activity role: the sub-table a detector family publishes and the session base every
// detector session derives from. The interface keeps only what all detectors share; a family's
// recurrent state lives in its own session class.

#include "core/session.h"
#include "murmex.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace murmex {

struct VadOps {
    int32_t (*frame_samples)(const murmex_model * model);
    // Builds a new, zeroed family session; throws on failure.
    void (*init_session)(murmex_model * model, const murmex_vad_session_params * params,
                         murmex_vad_session ** out);
    // Clears the family's stream state as for a fresh stream; may throw.
    void (*prepare)(murmex_vad_session * session);
    // Scores `n_frames` contiguous whole frames, one probability each.
    murmex_status (*feed)(murmex_vad_session * session, const float * samples, int n_frames, float * out);
};

} // namespace murmex

struct murmex_vad_session : murmex::SessionCore {
    std::vector<float> carry_over; // an incomplete frame left by the previous feed
    int64_t frames_fed = 0;
    bool reset_pending = false; // stays set while a failed prepare has to be repeated
    std::vector<float> probs;
    int64_t first_frame = 0;
    std::vector<std::pair<int64_t, int64_t>> segments; // no detector fills it yet
};
