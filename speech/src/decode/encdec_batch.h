#pragma once

// The parts of an encoder-decoder batch run around the batched greedy decode: features in parallel, one
// encoding per utterance, the cross-attention mask, the first window and the results.

#include "core/session.h"
#include "murmex.h"

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace murmex {

class MelFrontend;

// One utterance from features to encoder output; inactive ones end with `status` alone.
struct EncDecUtterance {
    uint8_t active = 0;
    std::vector<float> mel;
    int32_t frames = 0;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    std::vector<float> encoded;
    int32_t t = 0;
};

// Features of every utterance, one single-threaded front-end call each, `threads` at a time (below 1: the
// hardware's, at most 8). An utterance without samples, or whose features fail or are empty, stays
// inactive. Returns the wall time in microseconds.
int64_t compute_batch_features(const MelFrontend & frontend, const float * const * samples,
                               const int * counts, int threads, std::vector<EncDecUtterance> & u);

// What the encoding of a batch needs from the family.
struct BatchEncoding {
    const char * tag = nullptr; // "canary": messages read "canary run_batch: ..."
    int32_t max_frames = 0;     // encoder positions the model supports; below 1 no limit
    int64_t max_audio_ms = 0;   // the same as audio, for the message
    std::function<int64_t(int32_t mel_frames)> encoder_frames;
    // Fills `one.encoded` and `one.t`, adding its time to `encode_us`.
    std::function<murmex_status(EncDecUtterance & one, int64_t & encode_us)> encode;
};

// Encodes each active utterance in turn, asking the abort callback before each one: one over the
// encoder's limit becomes too long, one that fails to encode or yields no frame inactive. Aborted (with
// the session marked) or 0; `t_max` is the longest encoding, 0 when none.
murmex_status encode_batch(SessionCore & session, std::vector<EncDecUtterance> & u, const BatchEncoding & how,
                           int & t_max, int64_t & encode_us);

// B x t_max cross-attention mask, 0 where open and -inf elsewhere: an active utterance sees its own
// frames, an inactive one the first. `active` receives each utterance's flag.
std::vector<ggml_fp16_t> cross_attention_mask(const std::vector<EncDecUtterance> & u, int t_max,
                                              std::vector<uint8_t> & active);

// The decode's first self-attention window: the largest power of two up to 64 within `kv_cap`; 0 below 1.
int first_window(int kv_cap);

struct BatchTimes {
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// One result per utterance in order: an inactive one's status alone; a decoded one filled by `fill`
// from its tokens, with its end status (anything but the end token marks the session truncated) and an
// even share of the batch times among the active.
void push_batch_results(
    murmex_session & session, const std::vector<EncDecUtterance> & u,
    const std::vector<std::vector<int32_t>> & tokens, const std::vector<uint8_t> & ends,
    const BatchTimes & times,
    const std::function<void(const std::vector<int32_t> & ids, UtteranceResult & r)> & fill);

// The batch's timing line under MURMEX_PERF_DEBUG.
void log_batch_times(const char * tag, int n, int t_max, int kv_cap, int prompt, const BatchTimes & times);

} // namespace murmex
