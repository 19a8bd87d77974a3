#pragma once

// Host decoding of the GigaAM heads: greedy transducer (LSTM predictor and joint) and greedy CTC over the
// encoder rows, and the session result with one 40 ms time per token.

#include "arch/gigaam/gigaam.h"

#include <cstdint>
#include <vector>

namespace murmex::gigaam {

// An F32 copy of any tensor with a to-float routine; empty for an absent tensor or one without.
std::vector<float> tensor_to_host(const ggml_tensor * t);
void load_host_decoder_weights(const HParams & hp, const Weights & w, HostDecoderWeights & host);

// One LSTM cell step; `gates` is 4H of scratch.
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int32_t hidden, float * h_out, float * c_out, float * gates);

// max_symbols below 1: no limit on the tokens one encoder frame may emit.
murmex_status decode_rnnt(const HostDecoderWeights & w, const HParams & hp, const float * enc, int32_t n_frames,
                          int32_t max_symbols, std::vector<int32_t> & tokens, std::vector<int32_t> & frames);
murmex_status decode_ctc(const HostDecoderWeights & w, const HParams & hp, const float * enc, int32_t n_frames,
                         std::vector<int32_t> & tokens, std::vector<int32_t> & frames);

// Decodes with the model's head and fills the session result; batch_index -1 for a single run.
murmex_status decode_encoded(GigaamSession & session, const GigaamModel & model, const float * enc,
                             int32_t n_frames, int32_t d, int32_t batch_index);

} // namespace murmex::gigaam
