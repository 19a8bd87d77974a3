/*
 * Gives the long-form tests speech audio of a chosen length, ready sessions and run parameters,
 * and a way to hold one transcription result against another. A test builds its audio, opens a
 * session on a loaded model, runs it and copies the outcome into a Snapshot, either from the
 * session itself or from one utterance of a batch. Since both sources end in the same type,
 * expect_same can compare results that came about in different ways. The pieces share no state
 * beyond the model and session handed to them.
 */
#pragma once

// Audio and result snapshots shared by the long-form and batch tests.

#include "arch/parakeet/offline_run.h"
#include "test_helpers.h"

#include <string>
#include <vector>

namespace parakeet_test {

inline std::vector<float> fox_speech() {
    return read_pcm16_wav(PARAKEET_TEST_DATA "/quick_fox.wav");
}

// The test sentence again and again, with pauses of several lengths between, cut to `seconds`.
inline std::vector<float> speech_with_pauses(double seconds) {
    const std::vector<float> fox = fox_speech();
    const double pauses[] = {0.4, 1.6, 0.8, 2.5, 0.3, 1.2, 3.0};
    // Audio is counted at 16000 samples a second, so 70.0 seconds gives n = 1120000.
    const auto n = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> out;
    // Whole rounds of sentence and pause are added until n is reached, so `out` may overshoot and
    // is cut afterwards.
    for (size_t k = 0; out.size() < n; ++k) {
        out.insert(out.end(), fox.begin(), fox.end());
        // Growing the vector with 0.0f appends the pause as silence: k = 1 adds 1.6 s, or 25600
        // zeros, and k = 7 starts the list again at 0.4 s.
        out.resize(out.size() + static_cast<size_t>(pauses[k % std::size(pauses)] * 16000.0), 0.0f);
    }
    out.resize(n);
    return out;
}

struct Snapshot {
    std::vector<murmex::TokenResult> tokens;
    std::vector<murmex::WordResult> words;
    std::vector<murmex::SegmentResult> segments;
    std::string text;
    std::string raw_text;
    int32_t kind = 0;
    uint8_t has_result = 0;
};

inline Snapshot snapshot(const murmex_session & s) {
    // The braces fill Snapshot by position, so this list must follow the order of its fields; text
    // and raw_text share a type, and swapping them would still compile.
    return {s.tokens, s.words, s.segments, s.text, s.raw_text, s.returned_timestamp_kind, s.has_result};
}

inline Snapshot snapshot(const murmex::UtteranceResult & r) {
    return {r.tokens, r.words, r.segments, r.text, r.raw_text, r.returned_timestamp_kind, r.has_result};
}

inline murmex_run_params run_params(int timestamps) {
    murmex_run_params rp;
    // Must come before the assignment below, which overrides one field of the initialised struct.
    murmex_run_params_init(&rp);
    rp.timestamps = timestamps;
    return rp;
}

inline SessionPtr new_session(murmex_model * model, int threads = 2) {
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * raw = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so fits only void
    // functions.
    EXPECT_EQ(murmex_session_init(model, &sp, &raw), MURMEX_STATUS_OK);
    return SessionPtr(raw);
}

inline murmex::parakeet::ParakeetSession & internals(const SessionPtr & s) {
    // The cast is unchecked: the session must be non-null and belong to a parakeet model.
    return *static_cast<murmex::parakeet::ParakeetSession *>(s.get());
}

// Field by field, so a failure names what differs.
inline void expect_same(const Snapshot & got, const Snapshot & want) {
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.has_result, want.has_result);
    // ASSERT leaves this function on unequal counts, since the loop indexes both vectors by got's
    // size. The calling test carries on.
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i));
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
        EXPECT_EQ(got.tokens[i].text, want.tokens[i].text);
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms);
        EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms);
        EXPECT_EQ(got.tokens[i].seg_index, want.tokens[i].seg_index);
        EXPECT_EQ(got.tokens[i].word_index, want.tokens[i].word_index);
        // Probabilities get a small tolerance, while ids, texts, times and index ranges must match
        // exactly.
        EXPECT_NEAR(got.tokens[i].p, want.tokens[i].p, 1e-4f);
    }
    ASSERT_EQ(got.words.size(), want.words.size());
    for (size_t i = 0; i < got.words.size(); ++i) {
        SCOPED_TRACE("word " + std::to_string(i));
        EXPECT_EQ(got.words[i].text, want.words[i].text);
        EXPECT_EQ(got.words[i].t0_ms, want.words[i].t0_ms);
        EXPECT_EQ(got.words[i].t1_ms, want.words[i].t1_ms);
        EXPECT_EQ(got.words[i].seg_index, want.words[i].seg_index);
        EXPECT_EQ(got.words[i].first_token, want.words[i].first_token);
        EXPECT_EQ(got.words[i].n_tokens, want.words[i].n_tokens);
    }
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t i = 0; i < got.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(got.segments[i].text, want.segments[i].text);
        EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms);
        EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms);
        EXPECT_EQ(got.segments[i].first_word, want.segments[i].first_word);
        EXPECT_EQ(got.segments[i].n_words, want.segments[i].n_words);
        EXPECT_EQ(got.segments[i].first_token, want.segments[i].first_token);
        EXPECT_EQ(got.segments[i].n_tokens, want.segments[i].n_tokens);
    }
}

} // namespace parakeet_test
