#include "core/session.h"

#include "core/backend_teardown.h"

namespace murmex {

SessionCore::~SessionCore() {
    free_scheduler(sched, compute_ctx);
}

void SessionCore::release_compute() {
    free_scheduler(sched, compute_ctx);
    reset_hook();
}

}  // namespace murmex

void murmex_session::clear_results() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    text.clear();
    raw_text.clear();
    language.clear();
    returned_timestamp_kind = 0;
    has_result = 0;
    revision = 0;
    final_segments = 0;
    final_words = 0;
    final_tokens = 0;
    last_stream_status = 0;
    samples_received = 0;
    samples_committed = 0;
    commit_policy = 0;
    agreement_count = 0;
    committed.clear();
    tentative.clear();
    stable_len = 0;
    hypothesis_history.clear();
}

murmex::UtteranceResult murmex_session::snapshot_result(int32_t status) const {
    murmex::UtteranceResult result;
    result.tokens = tokens;
    result.words = words;
    result.segments = segments;
    result.speaker_segments = speaker_segments;
    result.text = text;
    result.raw_text = raw_text;
    result.language = language;
    result.returned_timestamp_kind = returned_timestamp_kind;
    result.has_result = has_result;
    result.status = status;
    result.mel_us = mel_us;
    result.encode_us = encode_us;
    result.decode_us = decode_us;
    return result;
}
