#pragma once

// The options of one Whisper run. The caller's extension record fills them; until it is published the
// run uses these defaults.

#include <cstdint>

namespace murmex::whisper {

struct RunOptions {
    const char * initial_prompt = nullptr;
    const int32_t * prompt_tokens = nullptr;
    uint64_t n_prompt_tokens = 0;
    int32_t prompt_condition = 0; // 1: the prompt conditions every window
    bool condition_on_prev_tokens = false;
    int32_t max_prev_context_tokens = 223;
    float temperature = 0.0f;
    float temperature_inc = 0.2f;
    float compression_ratio_thold = 2.4f;
    float logprob_thold = -1.0f;
    float no_speech_thold = 0.6f;
    uint32_t seed = 0;
    float max_initial_timestamp = 1.0f;
};

} // namespace murmex::whisper
