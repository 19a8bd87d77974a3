#pragma once

// The per-token rules of a Whisper decode, on one host row of logits: suppression, the timestamp rules,
// the greedy pick, the temperature draw, log-probabilities and the measures an attempt is judged by.

#include <cstdint>
#include <random>
#include <vector>

namespace murmex::whisper {

// Ids of one model that the rules need. A timestamp token is tb <= id < vocab.
struct TokenIds {
    int32_t vocab = 0;
    int32_t eot = 50257;
    int32_t no_timestamps = -1;
    int32_t timestamp_begin = -1;
};

// Text tokens: read as unsigned, at most 50256 and not a timestamp token (a fixed bound for all models).
bool is_text_token(int32_t id, const TokenIds & ids);
bool is_timestamp_token(int32_t id, const TokenIds & ids);

// Sets -inf on the ids of `list` that lie in [0, vocab).
void suppress_ids(std::vector<float> & logits, const std::vector<int32_t> & list);
void apply_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & window_tokens,
                           bool want_ts, const TokenIds & ids, int32_t max_initial_index);

struct Pick {
    int32_t token = 0;
    float logprob = 0.0f;
};
Pick pick_greedy(const std::vector<float> & logits);
int32_t sample_token(float temperature, const std::vector<float> & logits, std::mt19937 & generator,
                     std::vector<double> & scratch);
// The model's own log-probability of the token, whatever temperature drew it: the attempt's average is
// judged against one threshold at every temperature. Scaling the logits by a low temperature flattens them
// towards log(1/V), and no retry at a low temperature could then pass.
float token_logprob(const std::vector<float> & logits, int32_t token);
// Softmax probability of the no-speech id (no-timestamps id - 1); 0 when it cannot be computed.
float no_speech_probability(const std::vector<float> & logits, int32_t no_timestamps_id);
// Packed ids over their deflated size; 0 for no tokens or a failed compression.
float compression_ratio(const std::vector<int32_t> & tokens, int32_t vocab);

} // namespace murmex::whisper
