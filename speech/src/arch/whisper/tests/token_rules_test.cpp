// The per-token rules on synthetic rows: suppression, the timestamp rules, the greedy pick, the draw and its
// generator (checked against numpy's RandomState), the log-probabilities and the compression ratio (against
// Python's zlib).

#include "arch/whisper/token_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace wh = murmex::whisper;
constexpr float inf = std::numeric_limits<float>::infinity();

// A multilingual-sized vocabulary: text below 50257, specials up to 50363, timestamps from 50364.
wh::TokenIds base_ids() {
    wh::TokenIds ids;
    ids.vocab = 51865;
    ids.eot = 50257;
    ids.no_timestamps = 50363;
    ids.timestamp_begin = 50364;
    return ids;
}

int32_t ts(double seconds) {
    return base_ids().timestamp_begin + static_cast<int32_t>(std::lround(seconds / 0.02));
}

bool allowed(const std::vector<float> & row, int32_t id) {
    return row[static_cast<size_t>(id)] != -inf;
}

TEST(WhisperTokenRules, TimestampRulesFollowTheWindowTokens) {
    const wh::TokenIds ids = base_ids();
    const std::vector<float> flat(static_cast<size_t>(ids.vocab), 0.0f);
    struct Case {
        const char * name;
        std::vector<int32_t> tokens;
        int32_t max_initial;
        std::vector<int32_t> open, closed;
    };
    const std::vector<Case> cases = {
        {"first token", {}, 50, {ts(0.0), ts(1.0)}, {0, 440, ids.eot, ids.no_timestamps, ts(1.02)}},
        {"first token, no limit", {}, -1, {ts(29.0)}, {440}},
        {"text then 1.00 s", {ts(0.0), 440, ts(1.0)}, 50, {ts(1.0), ts(2.0), ids.eot}, {440, 0, ts(0.98)}},
        {"two timestamps of 1.00 s",
         {440, ts(1.0), ts(1.0)},
         50,
         {440, ids.eot},
         {ts(1.0), ts(2.0), ts(0.5)}},
        {"after text", {ts(0.0), 440}, 50, {441, ts(0.02), ids.eot}, {ts(0.0), ids.no_timestamps}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> row = flat;
        row[440] = row[static_cast<size_t>(ids.eot)] = 10.0f; // keep the timestamp mass below them
        wh::apply_timestamp_rules(row, c.tokens, true, ids, c.max_initial);
        for (const int32_t id : c.open) {
            EXPECT_TRUE(allowed(row, id)) << id;
        }
        for (const int32_t id : c.closed) {
            EXPECT_FALSE(allowed(row, id)) << id;
        }
    }
    std::vector<float> untouched = flat;
    wh::apply_timestamp_rules(untouched, {}, false, ids, 50);
    EXPECT_EQ(untouched, flat) << "timestamps off";
}

TEST(WhisperTokenRules, TimestampMassAboveEveryTextLogitForcesATimestamp) {
    const wh::TokenIds ids = base_ids();
    std::vector<float> row(static_cast<size_t>(ids.vocab), 0.0f);
    row[440] = 5.0f; // one text logit of 5 against 1500 timestamps of 0: log-sum-exp 7.3
    wh::apply_timestamp_rules(row, {ts(0.0), 440}, true, ids, -1);
    EXPECT_FALSE(allowed(row, 440));
    EXPECT_EQ(wh::pick_greedy(row).token, ts(0.02)) << "the first allowed timestamp";
}

TEST(WhisperTokenRules, SuppressListsAreBoundedAgainstTheRow) {
    std::vector<float> row(8, 1.0f);
    wh::suppress_ids(row, {-1, 2, 8, 50000});
    EXPECT_EQ(row, (std::vector<float>{1, 1, -inf, 1, 1, 1, 1, 1}));
}

TEST(WhisperTokenRules, GreedyPickAndLogProbabilities) {
    const wh::Pick p = wh::pick_greedy({1.0f, 3.0f, -inf, 3.0f});
    EXPECT_EQ(p.token, 1) << "the first of two equal maxima";
    EXPECT_NEAR(p.logprob, -std::log(std::exp(-2.0) + 2.0), 1e-6);
    EXPECT_EQ(wh::pick_greedy({7.0f}).token, 0);
    EXPECT_EQ(wh::pick_greedy({-inf, -inf}).logprob, -inf);
    // A drawn token's log-probability is the model's own: the logits as they are, not scaled by T.
    const std::vector<float> row{0.0f, 1.0f, -inf};
    EXPECT_NEAR(wh::token_logprob(row, 1), 1.0 - std::log(1.0 + std::exp(1.0)), 1e-6);
    EXPECT_EQ(wh::token_logprob(row, 2), -inf);
    EXPECT_EQ(wh::token_logprob(row, 3), -inf);
}

TEST(WhisperTokenRules, DrawUsesTheCanonicalDoubleOfTwoGeneratorOutputs) {
    // numpy.random.RandomState(1): 1791095845 then 4282876139, c = 0.9971848082302656.
    std::mt19937 reference(1);
    EXPECT_EQ(reference(), 1791095845u);
    EXPECT_EQ(reference(), 4282876139u);
    std::vector<double> scratch;
    std::mt19937 g(1);
    // Weights 1, 1, 1, 1 (T = 1, equal logits): u = 4c = 3.9887, in the last bucket.
    EXPECT_EQ(wh::sample_token(1.0f, {0.0f, 0.0f, 0.0f, 0.0f}, g, scratch), 3);
    // Weight mass almost all on index 0 except the last 0.3 %: c = 0.99718 lands in the tail.
    std::mt19937 h(1);
    const float tail = static_cast<float>(std::log(0.004 / 0.996));
    EXPECT_EQ(wh::sample_token(1.0f, {0.0f, tail}, h, scratch), 1);
    std::mt19937 a(1), b(1);
    std::vector<float> row{0.1f, 0.5f, 0.2f, 0.9f, -inf};
    for (int i = 0; i < 20; ++i) {
        const int32_t t = wh::sample_token(1.0f, row, a, scratch);
        EXPECT_EQ(t, wh::sample_token(1.0f, row, b, scratch));
        EXPECT_NE(t, 4);
    }
    EXPECT_EQ(wh::sample_token(1.0f, {-inf, -inf}, a, scratch), 0);
}

TEST(WhisperTokenRules, NoSpeechProbabilityAndCompressionRatio) {
    std::vector<float> row(5, 0.0f);
    row[2] = std::log(2.0f);
    EXPECT_NEAR(wh::no_speech_probability(row, 3), 2.0 / 6.0, 1e-6);
    EXPECT_EQ(wh::no_speech_probability(row, 0), 0.0f);
    EXPECT_EQ(wh::no_speech_probability(row, 6), 0.0f);

    EXPECT_EQ(wh::compression_ratio({}, 51865), 0.0f);
    // Python: 200 / len(zlib.compress(b"\x07\x00" * 100)) and the packed ids of one transcript.
    EXPECT_NEAR(wh::compression_ratio(std::vector<int32_t>(100, 7), 51865), 15.384615, 1e-5);
    EXPECT_NEAR(
        wh::compression_ratio({440, 1702, 6292, 21026, 11430, 82, 670, 264, 14847, 3000, 13, 50257}, 51865),
        0.7272727, 1e-6);
}

TEST(WhisperTokenRules, TextTokensEndAt50256) {
    const wh::TokenIds ids = base_ids();
    EXPECT_TRUE(wh::is_text_token(50256, ids));
    EXPECT_FALSE(wh::is_text_token(50257, ids));
    EXPECT_FALSE(wh::is_text_token(-1, ids));
    EXPECT_TRUE(wh::is_timestamp_token(ts(0.0), ids));
    EXPECT_FALSE(wh::is_timestamp_token(ids.vocab, ids));
}

} // namespace
