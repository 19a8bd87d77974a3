// The host-side steps: the pooled BPE-CTC hypothesis, the text slots and the output collapse.

#include "nar_fixture.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace granite_nar_test {
namespace {

using murmex::granite_nar::bpe_ctc_hypothesis;

// Frame rows of `v` logits with a 1.0 peak at each frame's class.
std::vector<float> peaks(const std::vector<int> & classes, int v) {
    // Each row is one frame and has `v` entries, so class `c` of frame `t` sits at `t * v + c`.
    // Every class must lie below `v`, because nothing here checks the range.
    std::vector<float> rows(classes.size() * static_cast<size_t>(v), 0.0f);
    for (size_t t = 0; t < classes.size(); ++t) {
        rows[t * static_cast<size_t>(v) + static_cast<size_t>(classes[t])] = 1.0f;
    }
    return rows;
}

TEST(GraniteNarHypothesis, PooledWindows) {
    struct Case {
        const char * what;
        std::vector<int> classes;
        std::vector<float> importance;
        int32_t window;
        int32_t blank;
        std::vector<int32_t> ids;
    };
    // Traced for the first case: frames 0-1 peak at class 5 and frames 2-3 at class 3, so windows
    // of two give 5 and 3. With blank 0 the piece ids start at class 1, hence {4, 2}; with blank 7
    // they stay {5, 3}. A window whose importance sums to zero emits nothing but still ends a run,
    // so the same id may follow it again.
    const Case cases[] = {
        {"blank 0 shifts the ids down", {5, 5, 3, 3}, {1, 1, 1, 1}, 2, 0, {4, 2}},
        {"blank last keeps them", {5, 5, 3, 3}, {1, 1, 1, 1}, 2, 7, {5, 3}},
        {"equal neighbours once", {5, 5, 5, 5}, {1, 1, 1, 1}, 2, 0, {4}},
        {"a silent window separates them", {5, 5, 1, 1, 5, 5}, {1, 1, 0, 0, 1, 1}, 2, 0, {4, 4}},
        {"pure blank is silent everywhere", {5, 5, 5}, {0, 0, 0}, 2, 0, {}},
        // Windows of 4, 4 and 2 frames; the last one weighted by its own two-frame total.
        {"short last window",
         {1, 1, 1, 1, 2, 2, 2, 2, 3, 6},
         {1, 1, 1, 1, 1, 1, 1, 1, 0.2f, 0.8f},
         4,
         0,
         {0, 1, 5}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> rows = peaks(c.classes, 8);
        std::vector<int32_t> out;
        bpe_ctc_hypothesis(c.importance, rows.data(), 8, static_cast<int32_t>(c.classes.size()), c.window,
                           c.blank, out);
        EXPECT_EQ(out, c.ids);
    }
    murmex_test::LogCapture log;
    // The stale 9 shows that a refused call also clears the output: one importance entry cannot
    // cover two frames.
    std::vector<int32_t> out{9};
    const std::vector<float> rows = peaks({1, 1}, 8);
    bpe_ctc_hypothesis({1.0f}, rows.data(), 8, 2, 2, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("importance has 1 entries, need >= 2"));
}

TEST(GraniteNarHypothesis, SlotsAndCollapse) {
    // Slots alternate eos and ids, 2n + 1 in all and at least 8: one id needs 3 and is padded with
    // eos to 8, four ids give 9.
    EXPECT_EQ(murmex::granite_nar::build_text_slots({7}, 2), (std::vector<int32_t>{2, 7, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(murmex::granite_nar::build_text_slots({3, 4, 5, 6}, 2),
              (std::vector<int32_t>{2, 3, 2, 4, 2, 5, 2, 6, 2}));
    // With eos 2, the run 7 7 becomes one 7, the eos is dropped but separates the next 7, and 9
    // follows.
    const std::vector<float> rows = peaks({2, 7, 7, 2, 7, 9}, 10);
    std::vector<int32_t> ids;
    murmex::granite_nar::collapse_output(rows.data(), 10, 6, 2, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{7, 7, 9}));
}

} // namespace
} // namespace granite_nar_test
