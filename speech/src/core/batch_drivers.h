#pragma once

// Two ways to run a batch of utterances on one session, keeping a result per utterance.

#include "core/session.h"
#include "murmex.h"

#include <cstdint>
#include <functional>

namespace murmex {

// For families that extract features and encode the whole batch once, then decode each utterance.
// The samples of utterance i start at first + i * stride. Returns 13 when aborted, else 0.
murmex_status run_batch_indexed(murmex_session & session, int n_utterances, const float * first,
                                int64_t stride, int64_t batch_encode_us, int64_t batch_mel_us,
                                const std::function<murmex_status(int, const float *)> & decode_one);

// For families that run their single-utterance path once per utterance. Returns 13 when aborted, else 0;
// the per-utterance statuses live in the batch results.
murmex_status run_batch_serially(murmex_session & session, const float * const * samples, const int * counts,
                                 int n_utterances,
                                 const std::function<murmex_status(const float *, int)> & run_one);

// The plain loop of the CTC families: the abort callback asked before each utterance, the single run on
// each one with samples and its result kept, one without samples given status 2 alone. Returns 13 when
// aborted, else 0.
murmex_status run_each_utterance(murmex_session & session, const float * const * samples, const int * counts,
                                 int n_utterances,
                                 const std::function<murmex_status(const float *, int)> & run_one);

} // namespace murmex
