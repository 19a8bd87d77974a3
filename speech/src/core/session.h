#pragma once

// Sessions: the base every session kind shares, and the speech-recognition session whose fields the
// families fill with their results.

#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace murmex {

struct TokenResult {
    int32_t id = 0;
    std::string text;
    float p = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t seg_index = 0;
    int32_t word_index = 0;
};

struct WordResult {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t seg_index = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct SegmentResult {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker_id = 0; // 0 none; speakers count from 1
};

struct SpeakerSegmentResult {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker_id = 0; // from 1
    float p = 0.0f;         // quiet NaN when not computed
};

// One utterance of a batch run: a snapshot of the session's result.
struct UtteranceResult {
    std::vector<TokenResult> tokens;
    std::vector<WordResult> words;
    std::vector<SegmentResult> segments;
    std::vector<SpeakerSegmentResult> speaker_segments;
    std::string text;
    std::string raw_text;
    std::string language;
    int32_t returned_timestamp_kind = 0;
    uint8_t has_result = 0;
    int32_t status = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

struct DeviceSelection;

struct SessionCore {
    SessionCore() = default;
    virtual ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore & operator=(const SessionCore &) = delete;

    // Called after the compute resources of a run were released.
    virtual void reset_hook() {}

    // Frees the scheduler and the compute context, then calls reset_hook.
    void release_compute();

    murmex_model * model = nullptr; // not owned unless owns_model
    int32_t n_threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    int (*abort_callback)(void * user_data) = nullptr;
    void * abort_user_data = nullptr;
    uint8_t aborted = 0;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * compute_ctx = nullptr;
    uint8_t owns_model = 0;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;
};

// Frees a compute context and starts an empty one of `bytes` for graph metadata; false when it cannot be
// had.
bool renew_compute_context(ggml_context *& compute_ctx, size_t bytes);
bool renew_compute_context(SessionCore & session, size_t bytes);

// Creates the session's scheduler over the model's back ends on first use; when it cannot be had,
// `failure` is logged and 8 returned.
murmex_status ensure_scheduler(SessionCore & session, const DeviceSelection & selection, size_t graph_nodes,
                               const char * failure);

} // namespace murmex

struct murmex_session : murmex::SessionCore {
    void clear_results();
    murmex::UtteranceResult snapshot_result(int32_t status) const;

    std::vector<murmex::TokenResult> tokens;
    std::vector<murmex::WordResult> words;
    std::vector<murmex::SegmentResult> segments;
    std::vector<murmex::SpeakerSegmentResult> speaker_segments;
    std::string text;
    std::string raw_text;
    std::vector<murmex::UtteranceResult> batch_results;
    std::string language;
    int32_t returned_timestamp_kind = 0;
    uint8_t has_result = 0;
    uint8_t truncated = 0;
    uint8_t repetition = 0;
    int32_t stream_state = MURMEX_STREAM_IDLE;
    int32_t revision = 0;
    int32_t final_segments = 0;
    int32_t final_words = 0;
    int32_t final_tokens = 0;
    int32_t last_stream_status = 0;
    int64_t samples_received = 0;
    int64_t samples_committed = 0;
    int32_t commit_policy = 0;
    int32_t agreement_count = 0;
    std::string language_copy;
    std::string target_language_copy;
    std::vector<std::string> vocabulary_copies;
    std::vector<const char *> vocabulary_ptrs;
    std::string prompt_copy;
    std::string committed;
    std::string tentative;
    uint64_t stable_len = 0;
    std::deque<std::string> hypothesis_history;
};
