#pragma once

// One Whisper window: the encoder pass, language detection, the cross-attention projection and one
// decode attempt at a temperature, with the picks made on the host.

#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper.h"

#include <random>
#include <vector>

namespace murmex::whisper {

inline constexpr int max_attempt_steps = 256;

struct AttemptInput {
    const std::vector<int32_t> * prompt = nullptr;
    int32_t start_index = 0; // position of the decoder start token in the prompt
    bool want_ts = false;
    TokenIds ids;
    int32_t max_initial_index = -1;
    float temperature = 0.0f;
    bool first_attempt = true;
    bool first_window = false; // tensor dumps of the first attempt
};

struct AttemptResult {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    double logprob_sum = 0.0;
    int32_t picks = 0;
    bool ended_by_eot = false;
    float no_speech = 0.0f;
};

bool abort_requested(WhisperSession & session);
// Makes the session's scheduler when it has none (a run frees it as it returns) and sets its threads.
murmex_status ensure_scheduler(WhisperSession & session);
murmex_status run_encoder(WhisperSession & session, const std::vector<float> & window_mel, int n_frames,
                          bool dump);
// The language token with the largest logit after the decoder start token over `encoder` ([t × d] host
// floats); -1 when the table has none.
murmex_status detect_language(WhisperSession & session, const std::vector<float> & encoder, int t_enc,
                              int32_t & language_token);
// Copies the session's encoder output to the host.
void read_encoder_output(WhisperSession & session, std::vector<float> & out);
murmex_status fill_cross_kv(WhisperSession & session);
murmex_status decode_attempt(WhisperSession & session, const AttemptInput & in, std::mt19937 & generator,
                             AttemptResult & out);

// Suppression, timestamp rules, the pick and its log-probability, timed into the first-pick or step
// counters.
Pick pick_token(WhisperSession & session, const AttemptInput & in, const std::vector<int32_t> & window_tokens,
                bool first, std::vector<float> & row, std::mt19937 & generator);

// The smallest 256 × 2^k not below `need`, at most `cap`.
int32_t step_capacity(int64_t need, int32_t cap);

} // namespace murmex::whisper
