#pragma once

// The batch encode step of the GigaAM batch run and the valid-frame masks of its subsampling stages.

#include "arch/gigaam/gigaam.h"

#include <cstdint>
#include <vector>

namespace murmex::gigaam {

// 1.0 for the valid frames of each utterance after stage 1 or 2 of the subsampling, 0.0 after; nothing
// for a null tensor.
void upload_stage_mask(int32_t n, const std::vector<int32_t> & frames, ggml_tensor * mask, int32_t stage);

// Every utterance's mel-major features and frame count in one padded graph, then each decoded in turn.
murmex_status run_batch_encode(GigaamSession & session, const GigaamModel & model,
                               const std::vector<std::vector<float>> & features,
                               const std::vector<int32_t> & frames, int32_t num_mels, int32_t t_max,
                               int64_t frontend_us);

} // namespace murmex::gigaam
