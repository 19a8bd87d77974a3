// Greedy decoders over a scripted joint: the joint of the fixture passes each frame through as logits,
// so a table of frames spells out exactly what each step sees.
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

constexpr int32_t blank = 10; // vocabulary of 10 pieces, blank last
// Also the offset of the duration logits in a TDT frame, which follow the token logits directly.
constexpr int32_t n_tokens = 11;

// What the joint should favour at one frame. The duration is an index into the model's duration
// table, not a number of frames.
struct Step {
    int32_t token;
    int32_t duration_index; // TDT only
};

// One frame per step: the chosen token and duration get 5, everything else 0.
std::vector<float> frames(const std::vector<Step> & steps, int32_t width) {
    // One row of width floats per step. With width 16, the step {3, 1} sets elements 3 and 11 + 1
    // = 12 of its row.
    std::vector<float> out(steps.size() * static_cast<size_t>(width), 0.0f);
    for (size_t t = 0; t < steps.size(); ++t) {
        out[t * width + steps[t].token] = 5.0f;
        // A frame as wide as the token logits has no room for durations; writing one would land in
        // the next row, or past the end for the last step.
        if (width > n_tokens) {
            out[t * width + n_tokens + steps[t].duration_index] = 5.0f;
        }
    }
    return out;
}

// A decoded token without its confidence, leaving integers that compare exactly. The defaulted
// operator lets gtest compare whole vectors.
struct Emitted {
    int32_t id, frame, duration;
    bool operator==(const Emitted &) const = default;
};

std::vector<Emitted> simplify(const std::vector<pk::DecodedToken> & tokens) {
    std::vector<Emitted> out;
    for (const auto & t : tokens) {
        out.push_back({t.token_id, t.frame, t.duration});
    }
    return out;
}

std::vector<Emitted> repeat(Emitted e, int n) {
    return std::vector<Emitted>(static_cast<size_t>(n), e);
}

// Steps is the script, one entry per encoder frame; status and expected are what the decoder must
// return and emit under the given symbol limit and budget mode.
struct TdtCase {
    const char * label;
    int32_t max_symbols;
    const char * budget;
    std::vector<Step> steps;
    murmex_status status;
    std::vector<Emitted> expected;
};

// The cases cover how the decoder moves on when a duration is zero, and what ends it when it
// can't. With a global budget of 1 over two frames, a token of duration 0 comes out twice and the
// second frame is never reached; the per-frame limit of 0 instead runs to 1040 tokens and an
// error.
TEST(ParakeetDecoders, TdtFollowsTokensAndDurations) {
    // Durations {0, 1, 2, 3, 4}: duration index i advances i frames.
    std::vector<TdtCase> cases = {
        {"token, blank skip, ten symbols at one frame",
         10,
         "per_frame",
         {{3, 1}, {blank, 2}, {7, 1}, {4, 0}},
         MURMEX_STATUS_OK,
         {}},
        {"zero-duration blank advances a frame",
         10,
         "per_frame",
         {{blank, 0}, {5, 1}},
         MURMEX_STATUS_OK,
         {{5, 1, 1}}},
        {"max_symbols 0: zero-duration blank still advances",
         0,
         "per_frame",
         {{blank, 0}, {5, 1}},
         MURMEX_STATUS_OK,
         {{5, 1, 1}}},
        {"global budget 0 decodes nothing", 0, "global", {{5, 1}, {5, 1}}, MURMEX_STATUS_OK, {}},
        {"global budget blank advances", 1, "global", {{blank, 0}, {5, 1}}, MURMEX_STATUS_OK, {{5, 1, 1}}},
        {"global budget ends early", 1, "global", {{5, 0}, {6, 1}}, MURMEX_STATUS_OK, {{5, 0, 0}, {5, 0, 0}}},
        {"global cap ends the decode without an error",
         2000,
         "global",
         {{5, 0}},
         MURMEX_STATUS_OK,
         repeat({5, 0, 0}, 1040)},
        {"per-frame zero-duration tokens never end early",
         0,
         "per_frame",
         {{5, 0}},
         MURMEX_STATUS_BACKEND_ERROR,
         repeat({5, 0, 0}, 1040)},
    };
    // Token 3 at frame 0 advances one frame; the blank at frame 1 advances two, so token 7 at
    // frame 2 is never seen; token 4 at frame 3 has duration 0 and repeats until the limit of ten
    // symbols.
    cases[0].expected = {{3, 0, 1}};
    const auto tens = repeat({4, 3, 0}, 10);
    cases[0].expected.insert(cases[0].expected.end(), tens.begin(), tens.end());
    for (const TdtCase & c : cases) {
        SCOPED_TRACE(c.label);
        FixtureOptions o;
        o.scripted_joint = true;
        o.max_symbols = c.max_symbols;
        o.symbol_budget = c.budget;
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(o, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        // The scripted joint passes frames through, so the encoder width is also the number of
        // logits: tokens first, then durations.
        const int32_t d = fixture_d_model(o);
        const std::vector<float> enc = frames(c.steps, d);
        std::vector<pk::DecodedToken> out;
        murmex_test::LogCapture log;
        EXPECT_EQ(
            pk::decode_tdt(internals(model).decoder, enc.data(), static_cast<int>(c.steps.size()), d, 1, out),
            c.status);
        // Compared after a failure too: the case that ends in a backend error must still hand back
        // the 1040 tokens decoded before it.
        EXPECT_EQ(simplify(out), c.expected);
    }
}

TEST(ParakeetDecoders, TdtTiesConfidenceAndArguments) {
    FixtureOptions o;
    o.scripted_joint = true;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const auto & dw = internals(model).decoder;
    const int32_t d = fixture_d_model(o);
    // Tokens 2 and 6 tie, durations 1 and 2 tie: the lowest index of each wins.
    std::vector<float> enc(static_cast<size_t>(d), 0.0f);
    // Two equal peaks among the tokens, and below two among the durations, so that the pick
    // depends on the tie rule alone.
    enc[2] = enc[6] = 3.0f;
    enc[n_tokens + 1] = enc[n_tokens + 2] = 3.0f;
    std::vector<pk::DecodedToken> out;
    ASSERT_EQ(pk::decode_tdt(dw, enc.data(), 1, d, 2, out), MURMEX_STATUS_OK);
    // The winning duration of 1 steps past the single frame, which ends the decode after one
    // token.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].token_id, 2);
    EXPECT_EQ(out[0].duration, 1);
    // Entropy of the softmax over the 11 token logits.
    const double e3 = std::exp(3.0);
    // The softmax denominator: two logits of 3 and nine of 0 give 2 x 20.09 + 9, about 49.17.
    const double s = 2 * e3 + 9;
    const double h = -(2 * (e3 / s) * std::log(e3 / s) + 9 * (1 / s) * std::log(1 / s));
    // Divided by log 11, the largest entropy 11 classes can have, so an even spread gives 0 and
    // certainty gives 1. Here h is about 1.444 and the confidence about 0.398; the duration logits
    // play no part.
    EXPECT_NEAR(out[0].confidence, 1.0 - h / std::log(11.0), 1e-5);

    murmex_test::LogCapture log;
    EXPECT_EQ(pk::decode_tdt(dw, nullptr, 1, d, 1, out), MURMEX_STATUS_INVALID_ARGUMENT);
    // One less than the model's width must be refused, since the rows would be read at wrong
    // offsets.
    EXPECT_EQ(pk::decode_tdt(dw, enc.data(), 1, d - 1, 1, out), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("enc d_model mismatch"));
}

// Runs the RNN-T decoder over a whole input, then in chunks with carried state, and last compares
// the two on the same frames.
TEST(ParakeetDecoders, RnntOfflineAndAcrossChunks) {
    FixtureOptions o;
    o.head = "rnnt";
    o.scripted_joint = true;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const auto & dw = internals(model).decoder;
    const int32_t d = fixture_d_model(o);
    // This head has no duration logits, so frames() must write tokens alone and ignore the index
    // in each step.
    ASSERT_EQ(d, n_tokens);

    // A token at frame 0 repeats until the tenth moves on; a blank frame adds nothing.
    const std::vector<float> enc = frames({{2, 0}, {blank, 0}, {8, 0}}, d);
    std::vector<pk::DecodedToken> out;
    ASSERT_EQ(pk::decode_rnnt(dw, enc.data(), 3, d, 1, out), MURMEX_STATUS_OK);
    // Ten tokens at frame 0, none at the blank frame 1 and ten at frame 2, 20 in all, each
    // reported with duration 1.
    std::vector<Emitted> expected = repeat({2, 0, 1}, 10);
    const auto eights = repeat({8, 2, 1}, 10);
    expected.insert(expected.end(), eights.begin(), eights.end());
    EXPECT_EQ(simplify(out), expected);

    // Streaming: a wrongly shaped carried state is reset; frames are offset; an all-blank chunk keeps the
    // state.
    pk::LstmState state;
    // 77 lies outside the 11 token ids, so it could not serve as a previous token; the reset that
    // the empty state brings must replace it.
    int32_t last = 77;
    out.clear();
    const std::vector<float> chunk = frames({{blank, 0}, {4, 0}}, d);
    ASSERT_EQ(pk::decode_rnnt_stream(dw, chunk.data(), 2, d, state, last, 100, 1, out), MURMEX_STATUS_OK);
    // The token sits at frame 1 of a chunk that starts at frame 100, hence 101.
    EXPECT_EQ(simplify(out), repeat({4, 101, 1}, 10));
    EXPECT_EQ(last, 4);
    // A copy, because the next call gets state by reference and may change it.
    const pk::LstmState kept = state;
    out.clear();
    const std::vector<float> quiet = frames({{blank, 0}, {blank, 0}}, d);
    // The offset goes on where the first chunk ended, 100 + 2 frames.
    ASSERT_EQ(pk::decode_rnnt_stream(dw, quiet.data(), 2, d, state, last, 102, 1, out), MURMEX_STATUS_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(last, 4);
    // Blanks must not advance the prediction state, or pauses between chunks would alter what
    // follows.
    EXPECT_EQ(state.h, kept.h);

    // The offline chunk equals the same frames streamed from a fresh state.
    pk::LstmState fresh;
    // An empty state with last at -1 stands for the start of a stream and must give the offline
    // tokens, frame numbers included.
    int32_t fresh_last = -1;
    std::vector<pk::DecodedToken> streamed;
    ASSERT_EQ(pk::decode_rnnt_stream(dw, enc.data(), 3, d, fresh, fresh_last, 0, 1, streamed),
              MURMEX_STATUS_OK);
    EXPECT_EQ(simplify(streamed), expected);
}

// The default fixture has a TDT head. The streaming call must refuse it and leave the caller's
// state and last token as they were.
TEST(ParakeetDecoders, RnntStreamRefusesOtherHeads) {
    FixtureOptions o;
    o.scripted_joint = true;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const int32_t d = fixture_d_model(o);
    const std::vector<float> enc = frames({{2, 1}}, d);
    pk::LstmState state;
    // An arbitrary valid id, checked after the call to show that the refusal did not overwrite it.
    int32_t last = 5;
    std::vector<pk::DecodedToken> out;
    murmex_test::LogCapture log;
    EXPECT_EQ(pk::decode_rnnt_stream(internals(model).decoder, enc.data(), 1, d, state, last, 0, 1, out),
              MURMEX_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(last, 5);
    EXPECT_TRUE(state.h.empty());
    EXPECT_TRUE(log.contains("requires an RNN-T head"));
}

// Needs no model file, as the decoder's weights are filled in by hand.
TEST(ParakeetDecoders, CtcCollapsesRepeatsAndBlanks) {
    // Four classes, the last the blank; an identity head makes each frame its own logits.
    pk::DecoderWeights dw;
    dw.head_kind = pk::head_ctc;
    dw.ctc.n_classes = 4;
    dw.ctc.blank = 3;
    dw.ctc.d_enc = 4;
    // Four rows of four, the identity; with zero bias the logits equal the frame.
    dw.ctc.weight = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    dw.ctc.bias = {0, 0, 0, 0};
    const float a = 2.0f;
    // Seven frames of four values, whose peaks are at classes 0, 0, 3, 0, 1, 2, 2.
    const std::vector<float> enc = {a, 0, 0, 0, a, 0, 0, 0, 0, 0, 0, a, a, 0,
                                    0, 0, 0, a, 0, 0, 0, 0, a, 0, 0, 0, a, 0};
    std::vector<pk::DecodedToken> out;
    ASSERT_EQ(pk::decode_ctc(dw, enc.data(), 7, 4, 1, out), MURMEX_STATUS_OK);
    // The second 0 merges with the first, but the 0 at frame 3 counts anew because a blank lies
    // between. The 2 at frames 5 and 6 is emitted once, at its first frame.
    EXPECT_EQ(simplify(out), (std::vector<Emitted>{{0, 0, 1}, {0, 3, 1}, {1, 4, 1}, {2, 5, 1}}));
    // Softmax of one logit of 2 against three of 0: 7.389 / 10.389, about 0.711.
    const double p = std::exp(2.0) / (std::exp(2.0) + 3.0);
    EXPECT_NEAR(out[0].confidence, p, 1e-6);
    // The width of 3 disagrees with d_enc, which is 4.
    EXPECT_EQ(pk::decode_ctc(dw, enc.data(), 7, 3, 1, out), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
