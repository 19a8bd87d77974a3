// Speaker-cache compression on small hand-made caches: the edges the reference's unordered top-k
// cannot pin down (ties, silence-only speakers, unfilled slots) and the boost helper.

#include "arch/sortformer/sortformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sortformer_test {
namespace {

using murmex::sortformer::DiarizerState;
using murmex::sortformer::StreamConfig;

constexpr int E = 2;

// A cache of n frames: embedding row t is (t, -t), predictions as given (frame-major).
void fill(DiarizerState & st, const std::vector<float> & preds, int S) {
    const int n = static_cast<int>(preds.size()) / S;
    st.n_cache = n;
    st.cache_preds = preds;
    st.cache_preds_valid = 1;
    st.cache_emb.clear();
    for (int t = 0; t < n; ++t) {
        st.cache_emb.push_back(static_cast<float>(t));
        st.cache_emb.push_back(static_cast<float>(-t));
    }
    st.silence_mean = {0.5f, 0.25f};
}

StreamConfig with_cache(int K) {
    StreamConfig c;
    c.spkcache_len = K;
    return c;
}

TEST(SortformerCompress, KeepsSpeakerSectionsWithSilenceAndEarlierFrameOnTies) {
    struct Case {
        const char * what;
        int S;
        int K;
        float recent_bonus;
        std::vector<float> preds;
        std::vector<int32_t> kept;
    };
    const std::vector<float> six_equal(6, 0.9f);
    const Case cases[] = {
        // All scores equal: the newest frame (bonus) and then the earliest frame win.
        {"tie, recent bonus", 1, 5, 0.05f, six_equal, {0, 5, -1, -1, -1}},
        // Without the bonus the boosts favour the earliest frames.
        {"tie, no bonus", 1, 5, 0.0f, six_equal, {0, 1, -1, -1, -1}},
        // Speaker 1 never speaks: its section is only silence; speaker 0 takes K - 2P real frames.
        {"silent speaker",
         2,
         10,
         0.05f,
         {0.9f, 0.1f, 0.8f, 0.1f, 0.95f, 0.1f, 0.7f, 0.1f, 0.6f, 0.1f, 0.85f, 0.1f,
          0.1f, 0.1f, 0.1f, 0.1f, 0.1f,  0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,  0.1f},
         {0, 1, 2, 5, -1, -1, -1, -1, -1, -1}},
        // Fewer finite scores than slots: the rest are silence slots at the end.
        {"unfilled",
         2,
         10,
         0.05f,
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
          0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        DiarizerState st;
        fill(st, c.preds, c.S);
        StreamConfig cfg = with_cache(c.K);
        cfg.recent_frame_bonus = c.recent_bonus;
        std::vector<int32_t> kept;
        murmex::sortformer::compress_speaker_cache(st, cfg, c.S, E, &kept);
        EXPECT_EQ(kept, c.kept);
        ASSERT_EQ(st.n_cache, c.K);
        ASSERT_EQ(st.cache_emb.size(), static_cast<size_t>(c.K) * E);
        ASSERT_EQ(st.cache_preds.size(), static_cast<size_t>(c.K) * c.S);
        EXPECT_EQ(st.n_compressions, 1);
        for (int l = 0; l < c.K; ++l) {
            const int t = c.kept[l];
            const float * emb = &st.cache_emb[static_cast<size_t>(l) * E];
            const float * pred = &st.cache_preds[static_cast<size_t>(l) * c.S];
            if (t < 0) {
                EXPECT_EQ(emb[0], 0.5f);
                EXPECT_EQ(emb[1], 0.25f);
                for (int s = 0; s < c.S; ++s) {
                    EXPECT_EQ(pred[s], 0.0f);
                }
            } else {
                EXPECT_EQ(emb[0], static_cast<float>(t));
                EXPECT_EQ(pred[0], c.preds[static_cast<size_t>(t) * c.S]);
            }
        }
    }
}

TEST(SortformerCompress, BoostTopScoresPerColumn) {
    const float ninf = -std::numeric_limits<float>::infinity();
    const float b = 0.6931472f;
    struct Case {
        const char * what;
        int k;
        float factor;
        std::vector<float> scores; // 4 frames x 2 speakers
        std::vector<float> want;
    };
    const Case cases[] = {
        {"top two, ties to the earlier frame",
         2,
         1.0f,
         {1, 5, 2, 5, 2, 5, 0, 1},
         {1, 5 + b, 2 + b, 5 + b, 2 + b, 5, 0, 1}},
        {"k above n boosts every frame",
         9,
         2.0f,
         {1, ninf, 2, 0, 3, 0, 4, 0},
         {1 + 2 * b, ninf, 2 + 2 * b, 2 * b, 3 + 2 * b, 2 * b, 4 + 2 * b, 2 * b}},
        {"k zero", 0, 1.0f, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> s = c.scores;
        murmex::sortformer::boost_top_scores(s, 4, 2, c.k, c.factor);
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_FLOAT_EQ(s[i], c.want[i]) << i;
        }
    }
}

} // namespace
} // namespace sortformer_test
