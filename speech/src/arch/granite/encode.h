#pragma once

// One utterance's stacked features through the encoder and the projector into host memory, shared by the
// single and the batched run.

#include "arch/granite/model.h"

#include <cstdint>
#include <vector>

namespace murmex::granite {

struct EncodeTimes {
    int64_t encoder_us = 0;
    int64_t projector_us = 0;
};

// Positions kept free for the output, and the prompt reserve the longest audio and keyword room count on.
inline constexpr int32_t output_room = 256;
inline constexpr int32_t prompt_reserve = 320;

// The single run's sizes for a prompt of t positions: room for at least 256 new tokens, the budget
// (`wanted` floored at 256, capped by the context) and the cache in steps of 256 positions.
struct SinglePlan {
    bool fits = false;
    int64_t budget = 0;
    int32_t cache_size = 0;
};
SinglePlan plan_single(int32_t n_ctx, int64_t t, int64_t wanted);

// The batched cache: the smallest power of two from 1024 that holds `need`, at most `cap`.
int32_t batched_cache_size(int64_t need, int32_t cap);

// `audio` receives n_audio rows of Hd floats. Messages begin with `label`; dumps are taken when on.
murmex_status encode_and_project(GraniteSession & session, const GraniteModel & model,
                                 const std::vector<float> & features, int32_t t, std::vector<float> & audio,
                                 int32_t & n_audio, EncodeTimes & times, const char * label);

} // namespace murmex::granite
