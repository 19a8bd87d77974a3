/*
 * Runs a batch of utterances one after another on a single session and appends a result to the
 * session's batch_results for each one processed, in input order. The runs share the session's
 * per-run state, so an outcome is snapshotted before the next run clears it. An ordinary failure
 * is recorded as that utterance's status and the loop goes on; an abort returns early and leaves
 * the results gathered so far in place.
 */
#include "core/batch_drivers.h"

#include <algorithm>

namespace murmex {
namespace {

// A null callback means no abort, and any non-zero answer is a request. The session flag is set
// here, so a stop between two utterances shows there as well as in the returned status.
bool abort_requested(murmex_session & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

bool ends_with_partial_result(murmex_status status) {
    return status == MURMEX_STATUS_OUTPUT_TRUNCATED || status == MURMEX_STATUS_OUTPUT_REPETITION;
}

} // namespace

murmex_status run_batch_indexed(murmex_session & session, int n_utterances, const float * first,
                                int64_t stride, int64_t batch_encode_us, int64_t batch_mel_us,
                                const std::function<murmex_status(int, const float *)> & decode_one) {
    // Keeps the divisor at 1 or more. The batch-wide times are split evenly by integer division:
    // 1000 us over 3 utterances gives 333 each and the remainder is dropped.
    const int64_t share = std::max(n_utterances, 1);
    for (int i = 0; i < n_utterances; ++i) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        session.clear_results();
        // With a stride of 4000, utterance 2 starts 8000 floats after first. A failed decode still
        // gets a snapshot carrying its status.
        const murmex_status status = decode_one(i, first + static_cast<int64_t>(i) * stride);
        UtteranceResult & result = session.batch_results.emplace_back(session.snapshot_result(status));
        result.mel_us = batch_mel_us / share;
        result.encode_us = batch_encode_us / share;
    }
    return MURMEX_STATUS_OK;
}

murmex_status run_batch_serially(murmex_session & session, const float * const * samples, const int * counts,
                                 int n_utterances,
                                 const std::function<murmex_status(const float *, int)> & run_one) {
    // The session's truncated flag is reset for each utterance so a snapshot shows its own value;
    // this remembers whether one ended partial, and every exit writes it back for the whole batch.
    bool any_truncated = false;
    for (int i = 0; i < n_utterances; ++i) {
        if (abort_requested(session)) {
            session.truncated = any_truncated ? 1 : 0;
            return MURMEX_STATUS_ABORTED;
        }
        session.clear_results();
        session.truncated = 0;
        session.repetition = 0;
        session.mel_us = session.encode_us = session.decode_us = 0;
        // Stays the status of an utterance with null samples or a count below 1, for which run_one
        // is never called.
        murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
        if (samples[i] != nullptr && counts[i] > 0) {
            status = run_one(samples[i], counts[i]);
            any_truncated = any_truncated || ends_with_partial_result(status);
        }
        // A run that failed but left a result, such as truncated text, is snapshotted too;
        // otherwise a blank result keeps the positions matched to the inputs.
        if (status == MURMEX_STATUS_OK || session.has_result != 0) {
            session.batch_results.push_back(session.snapshot_result(status));
        } else {
            UtteranceResult empty;
            empty.status = status;
            session.batch_results.push_back(std::move(empty));
        }
        // An abort inside run_one is recorded as this utterance's result before the batch ends;
        // later utterances get no entry.
        if (status == MURMEX_STATUS_ABORTED) {
            session.truncated = any_truncated ? 1 : 0;
            return MURMEX_STATUS_ABORTED;
        }
    }
    session.truncated = any_truncated ? 1 : 0;
    return MURMEX_STATUS_OK;
}

murmex_status run_each_utterance(murmex_session & session, const float * const * samples, const int * counts,
                                 int n_utterances,
                                 const std::function<murmex_status(const float *, int)> & run_one) {
    for (int i = 0; i < n_utterances; ++i) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        if (samples[i] != nullptr && counts[i] > 0) {
            session.clear_results();
            const murmex_status status = run_one(samples[i], counts[i]);
            // The status goes only into the snapshot, so a failed run does not end this loop.
            session.batch_results.push_back(session.snapshot_result(status));
        } else {
            UtteranceResult empty;
            empty.status = MURMEX_STATUS_INVALID_ARGUMENT;
            session.batch_results.push_back(std::move(empty));
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex
