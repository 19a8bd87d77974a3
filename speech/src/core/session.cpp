/*
 * Keeps a session's compute resources and result fields in order between runs. The scheduler is
 * created once and reused until the destructor or release_compute frees it, while the graph
 * context is thrown away and made anew at each renewal. The result half works on the session's own
 * fields: one method empties them for the next run, the other copies them into a standalone
 * record.
 */
#include "core/session.h"

#include "core/backend_select.h"
#include "core/backend_teardown.h"
#include "core/log.h"

namespace murmex {

SessionCore::~SessionCore() {
    // reset_hook is not called here: the derived part is already destroyed, so the virtual call
    // would reach only the base version.
    free_scheduler(sched, compute_ctx);
}

void SessionCore::release_compute() {
    free_scheduler(sched, compute_ctx);
    reset_hook();
}

bool renew_compute_context(ggml_context *& compute_ctx, size_t bytes) {
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
        compute_ctx = nullptr;
    }
    // The third field is no_alloc: tensors made in this context get no data, so `bytes` has to
    // cover metadata only.
    ggml_init_params params{bytes, nullptr, true};
    compute_ctx = ggml_init(params);
    return compute_ctx != nullptr;
}

bool renew_compute_context(SessionCore & session, size_t bytes) {
    return renew_compute_context(session.compute_ctx, bytes);
}

murmex_status ensure_scheduler(SessionCore & session, const DeviceSelection & selection, size_t graph_nodes,
                               const char * failure) {
    // An existing scheduler is kept as it is, so `selection` and `graph_nodes` count only on the
    // first call after a release.
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    std::vector<ggml_backend_t> list = selection.backends;
    session.sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_nodes, false, true);
    if (session.sched == nullptr) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s", failure);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex

// Leaves batch_results, the timings, stream_state, the aborted, truncated and repetition flags and
// the copied request texts alone; a caller that needs those fresh resets them itself, as
// prepare_stream does.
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

// Copies rather than moves, so the session still holds its result afterwards. The status comes
// from the caller, and the truncated and repetition flags are not carried over.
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
