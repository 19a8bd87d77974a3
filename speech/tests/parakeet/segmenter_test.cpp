// The long-form planner on scripted scans: speech intervals from probabilities, pauses, block sizes and
// where pieces are cut or dropped; and the settings that would make it loop or overflow.
#include "arch/parakeet/segmenter.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;
using pk::Interval;
using pk::Piece;

// Both fields are in samples, as the planner passes them; the scan divides by the rate only to
// answer in seconds.
struct Call {
    int64_t first;
    int64_t count;
};

// A scan that answers from a list of absolute speech intervals (seconds) and records its calls.
struct ScriptedScan {
    // Kept in absolute time over the whole audio, so one list serves however the planner splits
    // its blocks. Answers follow the order of this list.
    std::vector<Interval> speech;
    std::vector<Call> calls;

    // The returned function holds a pointer to this object, so the scan must outlive the
    // plan_segments call. From the config only the sample rate is copied.
    pk::VadScanFn fn(const pk::SegmenterConfig & c) {
        return [this, rate = c.sample_rate](int64_t first, int64_t count, std::vector<Interval> & out) {
            calls.push_back({first, count});
            out.clear();
            const double lo = static_cast<double>(first) / rate;
            const double hi = static_cast<double>(first + count) / rate;
            for (const Interval & iv : speech) {
                // Strict comparisons: an interval that only touches a block edge gives nothing, so
                // no answer has zero length. Speech of 0..5 s does not show up in a block that
                // starts at 5 s.
                if (iv.second > lo && iv.first < hi) {
                    // The interval is clipped to the block and then shifted, because the planner
                    // expects times counted from the block's start. Speech 0..400 s seen by a
                    // block covering 119.8..120.3 s is answered as 0..0.5 s.
                    out.emplace_back(std::max(iv.first, lo) - lo, std::min(iv.second, hi) - lo);
                }
            }
            return MURMEX_STATUS_OK;
        };
    }
};

constexpr int64_t rate = 16000;

// Rounds to the nearest sample instead of truncating, so a decimal that a double holds slightly
// low does not lose a sample: sec(20.5) is 328000.
int64_t sec(double s) {
    return static_cast<int64_t>(std::llrint(s * rate));
}

TEST(ParakeetSegmenter, AudioOfOneSegmentIsNeverScanned) {
    const pk::SegmenterConfig c;
    // The speech runs to 40 s, past the end of the audio; the clipping in fn cuts it to what the
    // block covers.
    ScriptedScan scan{{{0.0, 40.0}}, {}};
    std::vector<Piece> plan;
    ASSERT_EQ(pk::plan_segments(480000, c, scan.fn(c), plan), MURMEX_STATUS_OK);
    EXPECT_EQ(plan, (std::vector<Piece>{{0, 480000}}));
    EXPECT_TRUE(scan.calls.empty());
    EXPECT_TRUE(pk::fits_one_segment(480000, c));
    EXPECT_FALSE(pk::fits_one_segment(480001, c));

    // One sample more is planned: a hard cut at 30 s, and the one-sample rest is too short to keep.
    ASSERT_EQ(pk::plan_segments(480001, c, scan.fn(c), plan), MURMEX_STATUS_OK);
    // The call list is shared with the 480000-sample plan above, so a count of one belongs to the
    // longer audio alone.
    ASSERT_EQ(scan.calls.size(), 1u);
    EXPECT_EQ(scan.calls[0].count, 480001);
    EXPECT_EQ(plan, (std::vector<Piece>{{0, 480000}}));

    // The plan still holds a piece from the call before, so this also checks that planning nothing
    // clears the output.
    EXPECT_EQ(pk::plan_segments(0, c, scan.fn(c), plan), MURMEX_STATUS_OK);
    EXPECT_TRUE(plan.empty());
}

TEST(ParakeetSegmenter, SpeechIntervalsMergeGapsBeforeDroppingShortRuns) {
    // Three frames of 0.08 s: speech, gap, speech, 0.24 s in total.
    const float probs[] = {0.6f, 0.2f, 0.6f};
    pk::SegmenterConfig c;
    // In the first row the order of steps decides the result. The 0.08 s gap is under 0.1 s, so
    // the runs join into 0.24 s, which passes the 0.1 s minimum. Dropping short runs first would
    // remove both 0.08 s runs and leave nothing. With a minimum gap of 0.05 s the runs stay apart,
    // and the minimum speech length alone decides whether they survive.
    const struct {
        const char * label;
        double min_gap;
        double min_speech;
        std::vector<Interval> expected;
    } cases[] = {
        {"80 ms gap merged", 0.1, 0.1, {{0.0, 0.24}}},
        {"gap kept, both runs too short", 0.05, 0.1, {}},
        {"gap kept, runs long enough", 0.05, 0.07, {{0.0, 0.08}, {0.16, 0.24}}},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.label);
        c.min_gap_seconds = k.min_gap;
        c.min_speech_seconds = k.min_speech;
        const std::vector<Interval> got = pk::speech_intervals_from_probs(probs, 3, c);
        // Fatal on a mismatch, since the loop below indexes both lists by the size of one.
        ASSERT_EQ(got.size(), k.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, k.expected[i].first, 1e-12);
            EXPECT_NEAR(got[i].second, k.expected[i].second, 1e-12);
        }
    }
    // A probability equal to the threshold is speech; a NaN is not.
    c.min_speech_seconds = 0.0;
    // With no minimum speech length a single frame survives, so the result shows the
    // classification alone: the first frame gives 0..0.08 s and the other two give nothing.
    const float edge[] = {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.4999f};
    const std::vector<Interval> got = pk::speech_intervals_from_probs(edge, 3, c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].second, 0.08);
    // A negative frame count has to give an empty list, without reading the array.
    EXPECT_TRUE(pk::speech_intervals_from_probs(edge, -1, c).empty());
}

TEST(ParakeetSegmenter, PausesIncludeLeadingAndTrailingGaps) {
    const pk::SegmenterConfig c; // min pause 0.2 s
    // Deliberately out of order: in time the last entry falls between the second and the fourth.
    // Without sorting, the gaps between neighbours in the list would mean nothing.
    const std::vector<Interval> speech = {{1.0, 2.0}, {0.1, 0.5}, {2.2, 3.0}, {2.1, 2.15}};
    const std::vector<Interval> pauses = pk::find_pauses(speech, c, 4.0);
    // Sorted: a 0.1 s lead is too short, 0.5..1.0 counts, 2.0..2.1 does not, an exact 0.2 s would.
    EXPECT_EQ(pauses, (std::vector<Interval>{{0.5, 1.0}, {3.0, 4.0}}));
    // Pauses of exactly the minimum count at both ends. In doubles 1.2 - 1.0 comes out slightly
    // below 0.2, so comparing the plain difference with the minimum would lose the trailing one.
    EXPECT_EQ(pk::find_pauses({{0.2, 1.0}}, c, 1.2), (std::vector<Interval>{{0.0, 0.2}, {1.0, 1.2}}));
    // Without speech the whole audio is a single pause, held to the same minimum length: 5 s
    // counts and 0.1 s does not.
    EXPECT_EQ(pk::find_pauses({}, c, 5.0), (std::vector<Interval>{{0.0, 5.0}}));
    EXPECT_TRUE(pk::find_pauses({}, c, 0.1).empty());
}

TEST(ParakeetSegmenter, CutsAtPausesWithinTheSegmentBounds) {
    const pk::SegmenterConfig c; // max 30 s, min 1 s
    // A pause is judged by its middle, not its start. 0.7..1.5 s begins before the 1 s minimum,
    // but its middle 1.1 s is a valid cut; 0.3..0.9 s has its middle at 0.6 s and is passed over,
    // which leaves the hard cut at 30 s. For the long silence 5..75 s the middle, 40 s, is out of
    // reach, so the first cut is hard; the silence left from there, 30..75 s, has its middle at
    // 52.5 s, and the silent piece before that is dropped.
    const struct {
        const char * label;
        double seconds;
        std::vector<Interval> speech;
        // Pieces are start and length, not start and end: a piece at 20.5 s of length 24.5 s ends
        // at 45 s.
        std::vector<Piece> expected;
    } cases[] = {
        {"pause inside the bounds: its middle",
         45.0,
         {{0.0, 20.0}, {21.0, 45.0}},
         {{0, sec(20.5)}, {sec(20.5), sec(24.5)}}},
        {"the last of several pauses",
         45.0,
         {{0.0, 5.0}, {6.0, 25.0}, {26.0, 45.0}},
         {{0, sec(25.5)}, {sec(25.5), sec(19.5)}}},
        {"only pause starts before min, middle after",
         31.0,
         {{0.0, 0.7}, {1.5, 31.0}},
         {{0, sec(1.1)}, {sec(1.1), sec(29.9)}}},
        {"only pause's middle before min: hard cut",
         31.0,
         {{0.0, 0.3}, {0.9, 31.0}},
         {{0, sec(30.0)}, {sec(30.0), sec(1.0)}}},
        {"no pause: hard cuts", 70.0, {{0.0, 70.0}}, {{0, sec(30)}, {sec(30), sec(30)}, {sec(60), sec(10)}}},
        {"silent stretch longer than a segment leaves no piece",
         80.0,
         {{0.0, 5.0}, {75.0, 80.0}},
         {{0, sec(30)}, {sec(52.5), sec(27.5)}}},
        {"all silent", 70.0, {}, {}},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.label);
        ScriptedScan scan{k.speech, {}};
        std::vector<Piece> plan;
        ASSERT_EQ(pk::plan_segments(sec(k.seconds), c, scan.fn(c), plan), MURMEX_STATUS_OK);
        EXPECT_EQ(plan, k.expected);
        for (const Piece & p : plan) {
            EXPECT_LE(p.second, sec(30));
        }
    }
}

TEST(ParakeetSegmenter, LastScanBlockIsStretchedToTheTail) {
    const pk::SegmenterConfig c; // 120 s blocks, 0.5 s tail
    const struct {
        double seconds;
        // Lengths of the scans in order. For 120.3 s a full first block would leave 0.3 s, less
        // than the 0.5 s tail, so the first block gives up 0.2 s: 119.8 + 0.5. At 240.3 s only the
        // block before the last shrinks. Exactly 120 s needs one block and no empty scan after it.
        std::vector<int64_t> blocks;
    } cases[] = {
        {121.0, {sec(120.0), sec(1.0)}},
        {120.3, {sec(119.8), sec(0.5)}},
        {120.0, {sec(120.0)}},
        {240.3, {sec(120.0), sec(119.8), sec(0.5)}},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.seconds);
        // Speech reaches past the longest case, so there is no pause to cut at and no silent piece
        // to drop.
        ScriptedScan scan{{{0.0, 400.0}}, {}};
        std::vector<Piece> plan;
        ASSERT_EQ(pk::plan_segments(sec(k.seconds), c, scan.fn(c), plan), MURMEX_STATUS_OK);
        std::vector<int64_t> got;
        int64_t next = 0;
        for (const Call & call : scan.calls) {
            // Each block starts where the one before ended: a gap would leave audio unscanned, and
            // an overlap would report the same speech twice.
            EXPECT_EQ(call.first, next);
            next += call.count;
            got.push_back(call.count);
        }
        EXPECT_EQ(got, k.blocks);
        // Pieces tile the audio (all speech), each at most one segment.
        int64_t covered = 0;
        for (const Piece & p : plan) {
            EXPECT_EQ(p.first, covered);
            covered += p.second;
        }
        // The 0.3 s left after the hard cuts of the 120.3 s and 240.3 s cases must be in the plan
        // too, or the sum falls short.
        EXPECT_EQ(covered, sec(k.seconds));
    }
}

TEST(ParakeetSegmenter, ScanFailureKeepsThePiecesBefore) {
    const pk::SegmenterConfig c;
    int calls = 0;
    std::vector<Piece> plan;
    const murmex_status status = pk::plan_segments(
        sec(250.0), c,
        [&](int64_t, int64_t count, std::vector<Interval> & out) {
            // The first scan covers 0..120 s and succeeds, the second fails. The plan below still
            // ends at 90 s: the stretch from 90 s to the edge of the scanned audio is not yet a
            // piece when the failure arrives.
            if (++calls == 2) {
                return MURMEX_STATUS_BACKEND_ERROR;
            }
            out = {{0.0, static_cast<double>(count) / rate}};
            return MURMEX_STATUS_OK;
        },
        plan);
    // The scan's own status comes back unchanged, so a caller can tell a backend failure from bad
    // arguments.
    EXPECT_EQ(status, MURMEX_STATUS_BACKEND_ERROR);
    EXPECT_EQ(plan, (std::vector<Piece>{{0, sec(30)}, {sec(30), sec(30)}, {sec(60), sec(30)}}));
}

TEST(ParakeetSegmenter, ACutOfNoSamplesIsRefused) {
    pk::SegmenterConfig c;
    // 0.00001 s is 0.16 of a sample. The leading pause 0..0.00004 s has its middle at 0.00002 s,
    // which is past this minimum but only 0.32 of a sample, so the cut rounds to sample 0. Such a
    // cut would leave the planner where it started.
    c.min_segment_seconds = 0.00001;
    // With the minimum at zero even a pause shorter than one sample counts.
    c.min_pause_seconds = 0.0;
    ScriptedScan scan{{{0.00004, 31.0}}, {}};
    std::vector<Piece> plan;
    EXPECT_EQ(pk::plan_segments(sec(31.0), c, scan.fn(c), plan), MURMEX_STATUS_INVALID_ARGUMENT);
}

FixtureOptions with_vad() {
    FixtureOptions o;
    o.vad = true;
    return o;
}

TEST(ParakeetSegmenter, SettingsThatWouldLoopOrOverflowAreRefusedAtLoad) {
    const std::string p = "stt.parakeet.";
    const struct {
        const char * label;
        std::function<void(test_support::GgufWriter &)> edit;
        const char * message;
    } cases[] = {
        {"shortest cut under one sample",
         [&](test_support::GgufWriter & w) { w.set_f32(p + "segmenter.min_segment_seconds", 0.00003f); },
         "min_segment_seconds 3e-05 is under one sample at 16000 Hz"},
        {"segments over an hour",
         [&](test_support::GgufWriter & w) {
             // The scan block is raised together with the segment length so that it still holds a
             // full segment, and the range of max_segment_seconds is what the message names.
             w.set_f32(p + "segmenter.max_segment_seconds", 4000.0f);
             w.set_f32(p + "segmenter.scan_block_seconds", 4000.0f);
         },
         "segmenter.max_segment_seconds\" = 4000 is outside"},
        {"pause over an hour",
         [&](test_support::GgufWriter & w) { w.set_f32(p + "segmenter.min_pause_seconds", 4000.0f); },
         "segmenter.min_pause_seconds\" = 4000 is outside"},
        {"scan block under half a second",
         [&](test_support::GgufWriter & w) {
             // The three values keep their order, 0.2 < 0.4 < 0.45, so the scan block falling
             // under half a second is what remains to refuse.
             w.set_f32(p + "segmenter.max_segment_seconds", 0.4f);
             w.set_f32(p + "segmenter.min_segment_seconds", 0.2f);
             w.set_f32(p + "segmenter.scan_block_seconds", 0.45f);
         },
         "unsupported vad/segmenter config"},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.label);
        murmex_test::LogCapture log;
        // Starts as OK, so the check below passes only if the load writes the error.
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(with_vad(), status, k.edit);
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_FALSE(model);
        EXPECT_TRUE(log.contains(k.message)) << k.message;
    }
    // One sample is enough; the planner reads the durations as their decimal forms.
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(with_vad(), status, [&](test_support::GgufWriter & w) {
        // 0.0001 s is 1.6 samples at 16000 Hz, just enough, where 0.00003 s in the first case is
        // 0.48 of a sample.
        w.set_f32(p + "segmenter.min_segment_seconds", 0.0001f);
        w.set_f32(p + "segmenter.min_pause_seconds", 0.2f);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const pk::SegmenterConfig c = pk::make_segmenter_config(internals(model).hparams);
    // Exact equality on purpose. Widening 0.2f to double gives about 0.200000003, and a pause of
    // exactly 0.2 s would then be too short; the same goes for 0.0001f here.
    EXPECT_EQ(c.min_segment_seconds, 0.0001);
    EXPECT_EQ(c.min_pause_seconds, 0.2);
    EXPECT_DOUBLE_EQ(c.frame_seconds, 0.08);
    EXPECT_EQ(pk::max_segment_samples(c), 480000);
}

} // namespace
