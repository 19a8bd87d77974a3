#pragma once

// A session's projection of the relative positions through every block's positional weight: it depends
// on the weights and the length alone, so offline runs read it instead of multiplying it again.

#include "blocks/fastconformer_encoder.h"

#include <murmex.h>

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Owns the tensors its ProjectedPositions points at.
struct SessionPositions {
    SessionPositions() = default;
    ~SessionPositions();
    SessionPositions(const SessionPositions &) = delete;
    SessionPositions & operator=(const SessionPositions &) = delete;

    void clear();

    ProjectedPositions view;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Longer graphs (past 30.7 s) project their own positions: the session's copy holds 2T + 2 columns of d
// floats for every block, 75 MB for 0.6B at this length.
inline constexpr int64_t max_projected_frames = 384;

// Writes scale x pos_w x table for every block into `targets` ([d, p] each, table p rows of d floats).
murmex_status project_positions(ParakeetSession & s, const ParakeetModel & m,
                                const std::vector<float> & table, const std::vector<ggml_tensor *> & targets,
                                float scale = 1.0f);

// Makes the session's projection cover `frames` encoder frames in the form of `scale`; false when the
// length is past the bound or the projection failed (the graph then projects its own).
bool cover_positions(ParakeetSession & s, const ParakeetModel & m, int64_t frames, float scale);

} // namespace murmex::parakeet
