// Greedy CTC decoding and the result records.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace granite5_ctc_test {
namespace {

using murmex::granite5_ctc::CtcToken;

// Rows of V logits with a 2.0 peak at each row's id.
std::vector<float> peaks(const std::vector<int> & ids, int v) {
    // All logits other than the peak stay 0, which gives every row the same softmax and a peak
    // probability that can be worked out by hand.
    std::vector<float> rows(ids.size() * static_cast<size_t>(v), 0.0f);
    for (size_t t = 0; t < ids.size(); ++t) {
        rows[t * static_cast<size_t>(v) + static_cast<size_t>(ids[t])] = 2.0f;
    }
    return rows;
}

TEST(Granite5CtcDecode, GreedyCollapse) {
    struct Case {
        const char * what;
        std::vector<int> argmax;
        std::vector<int> ids;
        std::vector<int> frames;
    };
    // In the first case blank is 0, so the frames form the runs 1 1, blank, 1, 2 2. That yields
    // ids 1, 1, 2, each placed at the first frame of its run: 0, 3 and 4.
    const Case cases[] = {
        {"repeats collapse, a blank lets a token repeat", {1, 1, 0, 1, 2, 2}, {1, 1, 2}, {0, 3, 4}},
        {"all blank", {0, 0, 0}, {}, {}},
        {"no blank at all", {3, 2, 3}, {3, 2, 3}, {0, 1, 2}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> rows = peaks(c.argmax, 4);
        std::vector<CtcToken> out;
        murmex::granite5_ctc::greedy_ctc(rows.data(), static_cast<int32_t>(c.argmax.size()), 4, 0, out);
        ASSERT_EQ(out.size(), c.ids.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.ids[i]);
            EXPECT_EQ(out[i].frame, c.frames[i]);
            // One logit of 2 against three of 0 gives e^2 / (e^2 + 3), about 0.711.
            EXPECT_NEAR(out[i].p, std::exp(2.0) / (std::exp(2.0) + 3.0), 1e-6);
        }
    }
}

TEST(Granite5CtcDecode, TiesAndDegenerateVocabularies) {
    std::vector<CtcToken> out;
    // Ids 2 and 3 share the maximum, and the lower id has to win.
    const float tie[] = {0.0f, 1.0f, 3.0f, 3.0f};
    murmex::granite5_ctc::greedy_ctc(tie, 1, 4, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 2);
    // With a vocabulary of one, the blank is the only possible id, so nothing is emitted. The
    // vector still holds the token from the tie, so this also shows that greedy_ctc clears its
    // output.
    const float single[] = {5.0f, -1.0f, 2.0f};
    murmex::granite5_ctc::greedy_ctc(single, 3, 1, 0, out);
    EXPECT_TRUE(out.empty());
    murmex::granite5_ctc::greedy_ctc(nullptr, 3, 4, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(Granite5CtcDecode, WhitespaceIsNormalisedButTheRawTextKept) {
    EXPECT_EQ(murmex::granite5_ctc::normalize_whitespace("  one\t\nsecond  "), "one second");
    EXPECT_EQ(murmex::granite5_ctc::normalize_whitespace(" \r "), "");
    // C2 A0 is the UTF-8 no-break space. Its bytes must survive, since only ASCII whitespace is
    // collapsed and trimmed.
    EXPECT_EQ(murmex::granite5_ctc::normalize_whitespace("a\xC2\xA0 b"), "a\xC2\xA0 b");
}

TEST(Granite5CtcDecode, ResultRecords) {
    Loaded m;
    load(small_model_path(), m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Session s(m.model, 1);
    ASSERT_NE(s.session, nullptr);
    const auto & vocab = m.get().vocab;
    // id 14 is "▁speech": one token, one segment spanning the utterance.
    murmex::granite5_ctc::commit_results(*s.session, vocab, {{14, 0.75f, 2}}, 1234);
    // The word-boundary mark becomes a leading space, which raw_text keeps and text drops.
    EXPECT_EQ(s.session->raw_text, " speech");
    EXPECT_EQ(s.session->text, "speech");
    ASSERT_EQ(s.session->tokens.size(), 1u);
    EXPECT_EQ(s.session->tokens[0].p, 0.75f);
    EXPECT_EQ(s.session->tokens[0].word_index, -1);
    ASSERT_EQ(s.session->segments.size(), 1u);
    EXPECT_EQ(s.session->segments[0].n_tokens, 1);
    // The segment ends at the duration passed in, not at the token's frame 2.
    EXPECT_EQ(s.session->segments[0].t1_ms, 1234);
    EXPECT_EQ(s.session->returned_timestamp_kind, MURMEX_TIMESTAMPS_NONE);

    // Committing again on the same session must replace the earlier token and segment, and an
    // empty transcript still counts as a result.
    murmex::granite5_ctc::commit_results(*s.session, vocab, {}, 500);
    EXPECT_TRUE(s.session->tokens.empty());
    EXPECT_TRUE(s.session->segments.empty());
    EXPECT_EQ(s.session->text, "");
    EXPECT_EQ(s.session->has_result, 1);
}

} // namespace
} // namespace granite5_ctc_test
