// Host decoding of the GigaAM heads on scripted weights: the joint's logits are the encoder rows plus a
// predictor term that only pushes down the token just emitted, so every row of a table reads as "what
// this frame wants".

#include "arch/gigaam/decode.h"
#include "arch/gigaam/gigaam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace gigaam_test {
namespace {

using murmex::gigaam::HostDecoderWeights;
using murmex::gigaam::HParams;

constexpr int32_t V = 6; // ids 0..4, blank 5
constexpr int32_t blank = V - 1;

std::vector<float> identity(int32_t n, float scale) {
    std::vector<float> m(static_cast<size_t>(n * n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        m[static_cast<size_t>(i * n + i)] = scale;
    }
    return m;
}

// d = H = J = V. The LSTM forgets its cell and passes tanh(tanh(20 x)): the embedding of id k (one-hot)
// gives h = 0.76 e_k, and the predictor projection -4 h lowers id k by about 3 after it was emitted.
struct ScriptedTransducer {
    ScriptedTransducer() {
        hp.head_kind = murmex::gigaam::head_rnnt;
        hp.d_model = V;
        hp.pred_hidden = V;
        hp.pred_n_layers = 1;
        hp.joint_hidden = V;
        hp.joint_num_classes = V;
        hp.pred_vocab = V;
        w.embedding = identity(V, 1.0f);
        std::vector<float> wx(static_cast<size_t>(4 * V * V), 0.0f);
        std::vector<float> bias(static_cast<size_t>(4 * V), 0.0f);
        for (int32_t k = 0; k < V; ++k) {
            wx[static_cast<size_t>((2 * V + k) * V + k)] = 20.0f;
            bias[static_cast<size_t>(k)] = 20.0f;          // input gate open
            bias[static_cast<size_t>(V + k)] = -20.0f;     // forget gate shut
            bias[static_cast<size_t>(3 * V + k)] = 20.0f;  // output gate open
        }
        w.lstm_wx = {wx};
        w.lstm_wh = {std::vector<float>(static_cast<size_t>(4 * V * V), 0.0f)};
        w.lstm_bias = {bias};
        w.joint_enc_w = identity(V, 1.0f);
        w.joint_enc_b.assign(V, 0.0f);
        w.joint_pred_w = identity(V, -4.0f);
        w.joint_pred_b.assign(V, 0.0f);
        w.joint_out_w = identity(V, 1.0f);
        w.joint_out_b.assign(V, 0.0f);
    }
    HParams hp;
    HostDecoderWeights w;
};

// Blank at 1 on every frame; `wants` puts a value on one id of a frame.
std::vector<float> frames_of(int32_t n, const std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, float>>>> & wants) {
    std::vector<float> rows(static_cast<size_t>(n * V), 0.0f);
    for (int32_t t = 0; t < n; ++t) {
        rows[static_cast<size_t>(t * V + blank)] = 1.0f;
    }
    for (const auto & [t, values] : wants) {
        for (const auto & [id, value] : values) {
            rows[static_cast<size_t>(t * V + id)] = value;
        }
    }
    return rows;
}

TEST(GigaamDecode, TransducerGreedyRules) {
    const struct {
        const char * name;
        int32_t frames;
        std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, float>>>> wants;
        std::vector<int32_t> ids;
        std::vector<int32_t> at;
    } cases[] = {
        {"no frames", 0, {}, {}, {}},
        {"one token per frame, then the next frame", 4, {{1, {{2, 2.0f}}}, {2, {{3, 2.0f}}}}, {2, 3}, {1, 2}},
        // Past one all-blank block of 32 frames into the next.
        {"a token after 35 blank frames", 40, {{35, {{4, 2.0f}}}}, {4}, {35}},
        {"ten tokens at most at one frame", 3, {{1, {{0, 10.0f}}}}, std::vector<int32_t>(10, 0),
         std::vector<int32_t>(10, 1)},
        {"a tie with the blank keeps the lower id", 2, {{0, {{1, 2.0f}, {blank, 2.0f}}}}, {1}, {0}},
        // Id 1 first; held back, it leaves id 3, and so on up to the cap.
        {"ties keep the lower id", 2, {{0, {{3, 2.0f}, {1, 2.0f}}}}, {1, 3, 1, 3, 1, 3, 1, 3, 1, 3},
         std::vector<int32_t>(10, 0)},
        {"the token just emitted is held back on the next frame", 3, {{0, {{2, 2.0f}}}, {1, {{2, 2.0f}}}},
         {2}, {0}},
    };
    const ScriptedTransducer s;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> enc = frames_of(c.frames, c.wants);
        std::vector<int32_t> ids{99};
        std::vector<int32_t> at{99};
        ASSERT_EQ(murmex::gigaam::decode_rnnt(s.w, s.hp, c.frames > 0 ? enc.data() : nullptr, c.frames, 10, ids, at),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(at, c.at);
    }
}

TEST(GigaamDecode, SymbolCapFeedsTheLastTokenOnTheNextFrame) {
    // The cap holds at any value; the next frame starts from the last token fed to the predictor, which
    // holds id 0 back there (2 - 3 < 1).
    const ScriptedTransducer s;
    const std::vector<float> enc = frames_of(2, {{0, {{0, 10.0f}}}, {1, {{0, 2.0f}}}});
    std::vector<int32_t> ids;
    std::vector<int32_t> at;
    murmex::gigaam::decode_rnnt(s.w, s.hp, enc.data(), 2, 10, ids, at);
    EXPECT_EQ(ids.size(), 10u);
    murmex::gigaam::decode_rnnt(s.w, s.hp, enc.data(), 2, 3, ids, at);
    EXPECT_EQ(at, (std::vector<int32_t>{0, 0, 0}));
}

TEST(GigaamDecode, CtcGreedyRules) {
    HParams hp;
    hp.head_kind = murmex::gigaam::head_ctc;
    hp.d_model = V;
    hp.ctc_num_classes = V;
    HostDecoderWeights w;
    w.ctc_w = identity(V, 1.0f);
    w.ctc_b.assign(V, 0.0f);
    const struct {
        const char * name;
        std::vector<int32_t> argmax; // -1: ids 1 and 3 tie
        std::vector<int32_t> ids;
        std::vector<int32_t> at;
    } cases[] = {
        {"a a blank a", {0, 0, blank, 0}, {0, 0}, {0, 3}},
        {"a a a", {0, 0, 0}, {0}, {0}},
        {"all blank", {blank, blank}, {}, {}},
        {"ties keep the lower id", {-1}, {1}, {0}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> enc(c.argmax.size() * V, 0.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t) {
            if (c.argmax[t] < 0) {
                enc[t * V + 1] = enc[t * V + 3] = 2.0f;
            } else {
                enc[t * V + static_cast<size_t>(c.argmax[t])] = 2.0f;
            }
        }
        std::vector<int32_t> ids{99};
        std::vector<int32_t> at{99};
        ASSERT_EQ(murmex::gigaam::decode_ctc(w, hp, enc.data(), static_cast<int32_t>(c.argmax.size()), ids, at),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(at, c.at);
    }
    std::vector<int32_t> ids;
    std::vector<int32_t> at;
    const std::vector<float> one(V, 0.0f);
    EXPECT_EQ(murmex::gigaam::decode_ctc(w, hp, nullptr, 1, ids, at), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(murmex::gigaam::decode_ctc(w, hp, one.data(), 0, ids, at), MURMEX_STATUS_INVALID_ARGUMENT);
    w.ctc_b.pop_back();
    EXPECT_EQ(murmex::gigaam::decode_ctc(w, hp, one.data(), 1, ids, at), MURMEX_STATUS_INVALID_ARGUMENT);
}

TEST(GigaamDecode, ResultTextsAndTokenTimes) {
    murmex::gigaam::GigaamModel model;
    model.hparams.head_kind = murmex::gigaam::head_ctc;
    model.hparams.d_model = V;
    model.hparams.ctc_num_classes = V;
    model.host.ctc_w = identity(V, 1.0f);
    model.host.ctc_b.assign(V, 0.0f);
    ASSERT_EQ(model.vocab.load_raw_vocab({" ", "a", "b", "  "}, -1, -1, -1, -1), MURMEX_STATUS_OK);
    const struct {
        const char * name;
        std::vector<int32_t> argmax;
        const char * raw;
        const char * text;
    } cases[] = {
        {"one leading space is dropped from the text", {0, 1, blank, 2}, " ab", "ab"},
        {"of two leading spaces one stays", {3, 1}, "  a", " a"},
        {"no leading space", {1, 0, 2}, "a b", "a b"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> enc(c.argmax.size() * V, 0.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t) {
            enc[t * V + static_cast<size_t>(c.argmax[t])] = 2.0f;
        }
        murmex::gigaam::GigaamSession session;
        ASSERT_EQ(murmex::gigaam::decode_encoded(session, model, enc.data(), static_cast<int32_t>(c.argmax.size()),
                                                 V, -1),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(session.raw_text, c.raw);
        EXPECT_EQ(session.text, c.text);
        EXPECT_EQ(session.has_result, 1);
        EXPECT_EQ(session.returned_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
    }
    // A token at encoder frame 5 spans 200 to 240 ms.
    std::vector<float> enc(6 * V, 0.0f);
    for (int t = 0; t < 5; ++t) {
        enc[static_cast<size_t>(t * V + blank)] = 2.0f;
    }
    enc[5 * V + 2] = 2.0f;
    murmex::gigaam::GigaamSession session;
    ASSERT_EQ(murmex::gigaam::decode_encoded(session, model, enc.data(), 6, V, -1), MURMEX_STATUS_OK);
    ASSERT_EQ(session.tokens.size(), 1u);
    EXPECT_EQ(session.tokens[0].id, 2);
    EXPECT_EQ(session.tokens[0].text, "b");
    EXPECT_EQ(session.tokens[0].t0_ms, 200);
    EXPECT_EQ(session.tokens[0].t1_ms, 240);
    EXPECT_EQ(session.tokens[0].word_index, -1);
    // A failed decode leaves the result as it was.
    session.raw_text = "kept";
    EXPECT_EQ(murmex::gigaam::decode_encoded(session, model, enc.data(), 0, V, -1), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session.raw_text, "kept");
}

} // namespace
} // namespace gigaam_test
