#pragma once

// Sizes derived from the model parameters: the longest audio the position table covers, and the
// encoder frames of a feature sequence.

#include "arch/cohere/hparams.h"

#include <cstdint>

namespace murmex::cohere {

// pos_emb_max_len x factor x hop x 1000 / rate in 64-bit, truncating; 0 when any of them is <= 0.
uint64_t max_audio_ms(const HParams & hp);

// 0 for no frames or factor; n for a factor below 2; ceil(n / factor) for a power of two, else n / factor.
int32_t encoder_frames(int32_t n_frames, int32_t factor);

} // namespace murmex::cohere
