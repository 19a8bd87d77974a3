// One window's tokens cut into timed segments, the seek advance and the raw text with timestamp markers,
// on a tiny raw vocabulary (text ids 0-2, timestamps from id 10, one per 20 ms).

#include "arch/whisper/segments.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

namespace wh = murmex::whisper;

// Ids 10 to 209 are timestamps, reaching 3.98 s, which covers every time used below. The end id 5
// is given both to the vocabulary and to the TokenIds, and the two must agree.
struct Fixture {
    Fixture() {
        std::vector<std::string> pieces{" Hello", " A", " B"};
        pieces.resize(210, "?");
        EXPECT_EQ(vocab.load_raw_vocab(pieces, -1, -1, 5, -1), MURMEX_STATUS_OK);
        ids.vocab = 210;
        ids.eot = 5;
        ids.no_timestamps = 9;
        ids.timestamp_begin = 10;
    }
    int32_t ts(double seconds) const {
        // Rounds because a quotient such as 1.2 / 0.02 may land just under a whole number, and
        // truncation would then pick the previous timestamp. 1.2 s gives 10 + 60 = 70.
        return ids.timestamp_begin + static_cast<int32_t>(std::lround(seconds / 0.02));
    }
    murmex::Tokenizer vocab;
    wh::TokenIds ids;
};

TEST(WhisperSegments, SplitsAtTimestampPairsAndAdvancesToTheLastClosedOne) {
    const Fixture fx;
    constexpr int32_t hello = 0, a = 1, b = 2;
    struct Case {
        const char * name;
        std::vector<int32_t> tokens;
        // Start of the window in the whole recording; it is added to the segment times, as in
        // 30000 + 1200 = 31200.
        int64_t offset_ms;
        std::vector<std::array<int64_t, 2>> times;
        std::vector<std::string> texts;
        // Counted in 10 ms frames, so 250 is 2.5 s and 3000 is the whole 30 s window.
        int32_t advance;
        size_t runs;
    };
    // Two timestamps in a row close a segment, and the next window starts at the last such close.
    // A lone final timestamp, no timestamp or no tokens at all consumes the full window.
    const std::vector<Case> cases = {
        {"single ending", {fx.ts(0), hello, fx.ts(1.2)}, 30000, {{30000, 31200}}, {"Hello"}, 3000, 1},
        {"two closed segments",
         {fx.ts(0), a, fx.ts(1), fx.ts(1), b, fx.ts(2.5), fx.ts(2.5)},
         0,
         {{0, 1000}, {1000, 2500}},
         {"A", "B"},
         250,
         2},
        {"an opened, unfinished segment",
         {fx.ts(0), a, fx.ts(1), fx.ts(1), b, fx.ts(2.5), fx.ts(3)},
         0,
         {{0, 1000}, {1000, 2500}},
         {"A", "B"},
         250,
         2},
        {"no timestamp: half the frames, in 20-ms steps", {a, b}, 0, {{0, 30000}}, {"A B"}, 3000, 1},
        {"empty", {}, 0, {}, {}, 3000, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const wh::WindowSplit s = wh::build_segments(fx.vocab, c.tokens, c.offset_ms, 3000, true, fx.ids);
        ASSERT_EQ(s.segments.size(), c.times.size());
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(s.segments[i].t0_ms, c.times[i][0]);
            EXPECT_EQ(s.segments[i].t1_ms, c.times[i][1]);
            EXPECT_EQ(s.segments[i].text, c.texts[i]);
        }
        EXPECT_EQ(s.advance, c.advance);
        EXPECT_EQ(s.runs.size(), c.runs);
    }
    const wh::WindowSplit two = wh::build_segments(fx.vocab, cases[1].tokens, 0, 3000, true, fx.ids);
    EXPECT_EQ(two.runs.back(), (std::vector<int32_t>{fx.ts(1), b, fx.ts(2.5), fx.ts(2.5)}))
        << "the last slice holds the second 2.50 s timestamp";
    // The advance is still 250 with segments turned off, so the seek follows the tokens and not
    // the segment list.
    const wh::WindowSplit off = wh::build_segments(fx.vocab, cases[1].tokens, 0, 3000, false, fx.ids);
    EXPECT_TRUE(off.segments.empty()) << "timestamps off: the run's end adds the one segment";
    EXPECT_EQ(off.advance, 250);
}

TEST(WhisperSegments, RawTextMarkersAreRelativeToEachWindow) {
    const Fixture fx;
    // Tokens of two windows back to back: the second starts again at 0.00 and no offset is added.
    const std::vector<int32_t> two_windows{fx.ts(0), 1, fx.ts(1), fx.ts(0), 2, fx.ts(0.5)};
    EXPECT_EQ(wh::raw_text_with_timestamps(fx.vocab, two_windows, fx.ids),
              "<|0.00|> A<|1.00|><|0.00|> B<|0.50|>");
    // The range 0 to 4 excludes its end. Timestamps are dropped and the leading space of " Hello"
    // is removed, so timestamps alone give an empty string.
    EXPECT_EQ(wh::segment_text(fx.vocab, {fx.ts(0), 0, 1, fx.ts(1)}, 0, 4, fx.ids), "Hello A");
    EXPECT_EQ(wh::segment_text(fx.vocab, {fx.ts(0), fx.ts(1)}, 0, 2, fx.ids), "");
}

} // namespace
