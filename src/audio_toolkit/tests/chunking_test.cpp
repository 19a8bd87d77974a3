/*
 * Checks the planning functions against exact sample positions, then runs the chunker on top of
 * them with a fake detector whose speech and failures are chosen per frame. The chunker tests push
 * numbered samples, so that the chunks themselves prove that nothing was lost or moved. They cover
 * cutting while audio arrives, waiting through silence, the final split and both ways the detector
 * can let the chunker down. Probability frames are 512 samples long throughout.
 */
#include "audio_toolkit/chunking/long_form_chunker.h"
#include "audio_toolkit/chunking/planning.h"
#include "audio_toolkit/chunking/unspaced_script.h"
#include "audio_toolkit/log.h"
#include "fake_detector.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <numeric>
#include <sstream>

namespace sonvera::audio_toolkit {
namespace {

using testing::FakeDetector;

// One second in samples, so that 30 * second reads as a position or a length.
constexpr std::size_t second = 16000;

// Expands pairs of probability and frame count into one value per frame: {{0.9f, 2}, {0.1f, 1}}
// gives 0.9, 0.9, 0.1.
std::vector<float> probs(std::initializer_list<std::pair<float, std::size_t>> runs) {
    std::vector<float> out;
    for (auto [p, count] : runs)
        out.insert(out.end(), count, p);
    return out;
}

TEST(SpeechSegments, ShortRegionsAreDroppedAndMarginsAdded) {
    // Seven frames are 3584 samples, under the minimum of 4001; eight are 4096 and just pass.
    const auto seven = probs({{0.9f, 7}, {0.1f, 10}});
    EXPECT_TRUE(find_speech_segments(seven, 512, seven.size() * 512).empty());
    const auto eight = probs({{0.9f, 8}, {0.1f, 10}});
    EXPECT_EQ(find_speech_segments(eight, 512, eight.size() * 512),
              (std::vector<SpeechRegion>{{0, 4096 + 480}}));
    // A region still open at the end runs to the end, margin clipped.
    const auto open = probs({{0.1f, 4}, {0.9f, 12}});
    EXPECT_EQ(find_speech_segments(open, 512, 16 * 512), (std::vector<SpeechRegion>{{2048 - 480, 16 * 512}}));
    // The minimum also holds for a region still open at the end: seven frames are too few there as
    // well.
    EXPECT_TRUE(find_speech_segments(probs({{0.1f, 4}, {0.9f, 7}}), 512, 11 * 512).empty());
}

TEST(SpeechSegments, ShortDipsDoNotSplitARegion) {
    // The fourth low frame starts 1536 samples after the first, short of the 1600 needed to close
    // the region.
    const auto four = probs({{0.9f, 10}, {0.1f, 4}, {0.9f, 10}});
    EXPECT_EQ(find_speech_segments(four, 512, 24 * 512).size(), 1u);
    const auto five = probs({{0.9f, 10}, {0.1f, 5}, {0.9f, 10}});
    // Split where the first low frame began; the neighbours share at most 960 samples of margin.
    EXPECT_EQ(find_speech_segments(five, 512, 25 * 512),
              (std::vector<SpeechRegion>{{0, 5120 + 480}, {7680 - 480, 25 * 512}}));
    // Frames between 0.35 and 0.5, and NaN, neither open nor end a pause.
    const auto hesitant = probs({{0.9f, 10}, {0.1f, 2}, {0.4f, 3}, {0.9f, 10}});
    EXPECT_EQ(find_speech_segments(hesitant, 512, 25 * 512).size(), 1u);
    // The frames at 0.4 leave the pending silence running, so the single low frame after them,
    // 2560 samples after the first, closes the region back at frame 10.
    const auto long_hesitation = probs({{0.9f, 10}, {0.1f, 2}, {0.4f, 3}, {0.1f, 1}, {0.9f, 10}});
    EXPECT_EQ(find_speech_segments(long_hesitation, 512, 26 * 512).front().end, 5120u + 480u);
    // Comparisons with NaN are false, so these frames match neither threshold.
    const auto with_nan = probs({{0.9f, 10}, {std::nanf(""), 6}, {0.9f, 10}});
    EXPECT_EQ(find_speech_segments(with_nan, 512, 26 * 512).size(), 1u);
    EXPECT_TRUE(find_speech_segments(probs({{std::nanf(""), 20}}), 512, 20 * 512).empty());
}

TEST(SilenceGaps, IncludeLeadingAndTrailingSilence) {
    const std::vector<SpeechRegion> regions = {{16000, 32000}, {48000, 64000}};
    const auto gaps = find_silence_gaps(regions, 80000);
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].midpoint, 8000u);
    EXPECT_DOUBLE_EQ(gaps[0].seconds, 1.0);
    EXPECT_EQ(gaps[1].midpoint, 40000u);
    EXPECT_EQ(gaps[2].midpoint, 72000u);
    // Speech that covers the whole range leaves no gap at either end.
    EXPECT_TRUE(find_silence_gaps(std::vector<SpeechRegion>{{0, 80000}}, 80000).empty());
}

TEST(ChunkCuts, FallBackToFortySecondsOrHalvesWithoutPauses) {
    EXPECT_EQ(plan_chunk_cuts({}, 100 * second, 0), (std::vector<std::size_t>{40 * second, 80 * second}));
    EXPECT_EQ(plan_chunk_cuts({}, 82 * second, 0), (std::vector<std::size_t>{40 * second, 61 * second}));
    // Exactly 40 s still fits into one chunk.
    EXPECT_TRUE(plan_chunk_cuts({}, 40 * second, 0).empty());
    // Distances count from the start, not from zero: 44 s remain after 100 s, and half of that
    // puts the cut at 122 s.
    EXPECT_EQ(plan_chunk_cuts({}, 144 * second, 100 * second), (std::vector<std::size_t>{122 * second}));
}

TEST(ChunkCuts, PreferFullPausesNearThirtySeconds) {
    const std::vector<SilenceGap> two = {{28 * second, 1.0}, {33 * second, 1.0}}; // 0.9 and 0.7
    EXPECT_EQ(plan_chunk_cuts(two, 60 * second, 0), std::vector<std::size_t>{28 * second});
    // A longer pause a little later beats a short one on the mark.
    const std::vector<SilenceGap> shortish = {{30 * second, 0.2}, {32 * second, 1.0}};
    EXPECT_EQ(plan_chunk_cuts(shortish, 60 * second, 0), std::vector<std::size_t>{32 * second});
    // Pauses closer than 5 s to the cursor are never used.
    const std::vector<SilenceGap> early = {{2 * second, 1.0}};
    EXPECT_EQ(plan_chunk_cuts(early, 60 * second, 0), std::vector<std::size_t>{40 * second});
    // Equal scores keep the earlier pause; a NaN length counts as a full pause.
    const std::vector<SilenceGap> tied = {{30 * second, std::nan("")}, {30 * second + 1, 1.0}};
    EXPECT_EQ(plan_chunk_cuts(tied, 60 * second, 0), std::vector<std::size_t>{30 * second});
}

TEST(ChunkCuts, APauseTooCloseToTheEndIsALastResort) {
    // The pause at 38 s scores 0.2 and the one at 20 s scores -0.4, yet the earlier one wins
    // because a cut at 38 s would leave 3 s.
    const std::vector<SilenceGap> late = {{20 * second, 0.1}, {38 * second, 1.0}};
    EXPECT_EQ(plan_chunk_cuts(late, 41 * second, 0), std::vector<std::size_t>{20 * second});
    const std::vector<SilenceGap> only_late = {{38 * second, 1.0}};
    EXPECT_EQ(plan_chunk_cuts(only_late, 41 * second, 0), std::vector<std::size_t>{38 * second});
}

// Sample i holds i, so chunks show whether anything was lost, doubled or reordered.
std::vector<float> numbered(std::size_t from, std::size_t count) {
    // A float holds whole numbers exactly up to 16,777,216, over 1000 s of samples, so the longest
    // recording here, 130 s, keeps its numbers distinct.
    std::vector<float> out(count);
    std::iota(out.begin(), out.end(), float(from));
    return out;
}

// Compares the two ends of each chunk with the running position and the sum of lengths with the
// total. A failed ASSERT returns from this helper but not from the calling test.
void expect_seamless(const std::vector<AudioChunk> & chunks, std::size_t total) {
    std::size_t next = 0;
    for (const auto & chunk : chunks) {
        ASSERT_FALSE(chunk.empty());
        EXPECT_EQ(chunk.front(), float(next));
        EXPECT_EQ(chunk.back(), float(next + chunk.size() - 1));
        next += chunk.size();
    }
    EXPECT_EQ(next, total);
}

// Speech everywhere but one second of pause starting every 25 s (512-sample frames).
bool speech_with_pauses(std::size_t frame) {
    // The position is that of the frame's first sample. The pattern begins with a pause, so speech
    // first starts at 1 s.
    const std::size_t at = frame * 512 % (25 * second);
    return at >= second;
}

// Makes fake detectors and counts them, which shows whether the chunker built one at all and
// whether it kept it.
struct Factory {
    std::function<bool(std::size_t)> speech;
    std::function<bool(std::size_t)> fail;
    int built = 0;
    VadFactory make() {
        // The lambda captures this, so the Factory must outlive any chunker that may still call
        // it.
        return [this]() -> VadBackendResult {
            ++built;
            return std::make_unique<FakeDetector>(512, speech, fail);
        };
    }
};

TEST(LongFormChunker, ShortAudioIsOneChunkWithoutADetector) {
    Factory factory{speech_with_pauses, {}};
    LongFormChunker chunker(factory.make());
    EXPECT_TRUE(chunker.push(numbered(0, 30 * second)).empty());
    // Together this is exactly 40 s, which neither push() nor finish() finds long enough to ask
    // for a detector.
    EXPECT_TRUE(chunker.push(numbered(30 * second, 10 * second)).empty());
    const auto chunks = std::move(chunker).finish();
    ASSERT_EQ(chunks.size(), 1u);
    expect_seamless(chunks, 40 * second);
    EXPECT_EQ(factory.built, 0);
    // finish() can be called on a temporary because it is rvalue-qualified; with nothing pushed it
    // returns no chunks.
    EXPECT_TRUE(LongFormChunker(factory.make()).finish().empty());
}

TEST(LongFormChunker, CutsInPausesWhileRecordingAndAtTheEnd) {
    Factory factory{speech_with_pauses, {}};
    LongFormChunker chunker(factory.make());
    std::vector<AudioChunk> chunks;
    // The odd 123 samples make the recording end in the middle of a frame, so finish() has a
    // partial frame to score.
    const std::size_t total = 130 * second + 123;
    // Half-second pushes do not line up with the 512-sample frames, so samples are carried over
    // between feeds.
    for (std::size_t at = 0; at < total; at += 8000) {
        auto ready = chunker.push(numbered(at, std::min<std::size_t>(8000, total - at)));
        chunks.insert(chunks.end(), ready.begin(), ready.end());
    }
    const std::size_t live_chunks = chunks.size();
    EXPECT_GE(live_chunks, 1u);
    auto rest = std::move(chunker).finish();
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    expect_seamless(chunks, total);
    // The detector built by the first scoring push serves the later ones and finish() too.
    EXPECT_EQ(factory.built, 1);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        // The last chunk is left out of the lower bound, since the tail may be of any length.
        EXPECT_GE(chunks[i].size(), 5 * second);
        EXPECT_LE(chunks[i].size(), 40 * second);
        // Each cut falls inside a pause: the sample at the cut is within a pause second.
        const auto cut = std::size_t(chunks[i].back()) + 1;
        EXPECT_LT(cut % (25 * second), second) << "cut at " << cut;
    }
    EXPECT_LE(chunks.back().size(), 40 * second);
}

TEST(LongFormChunker, WaitsWhileTheSpeakerIsSilentAtTheScoredEnd) {
    // Speech for 10 s, then silence until 60 s, then speech again.
    Factory factory{[](std::size_t frame) {
                        const std::size_t at = frame * 512;
                        return at < 10 * second || at >= 60 * second;
                    },
                    {}};
    LongFormChunker chunker(factory.make());
    std::size_t emitted = 0;
    // From the 46th second the audio is long enough to cut, but the last region ended near 10 s
    // and not at the scored end, so push() holds back.
    for (std::size_t at = 0; at < 60 * second; at += second)
        emitted += chunker.push(numbered(at, second)).size();
    EXPECT_EQ(emitted, 0u);
    // Once speech resumes, the silence is one gap with its midpoint near 35 s, within the 40 s
    // limit. Cutting there leaves less than 45 s, so a single chunk comes out.
    for (std::size_t at = 60 * second; at < 62 * second; at += second)
        emitted += chunker.push(numbered(at, second)).size();
    EXPECT_EQ(emitted, 1u);
}

TEST(LongFormChunker, DetectorFailureDecodesTheRestInOnePiece) {
    // A sink of its own on the target's logger, which outlives this test.
    std::ostringstream captured;
    auto & logger = target_logger("tarvo_app_lib::audio_toolkit::chunking");
    // The sink refers to the local stream, so it has to be removed again before the test ends.
    logger.sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));

    // The detector is built normally and fails at its first call.
    Factory factory{speech_with_pauses, [](std::size_t) { return true; }};
    LongFormChunker chunker(factory.make());
    std::vector<AudioChunk> chunks;
    const std::size_t total = 100 * second + 5;
    for (std::size_t at = 0; at < total; at += second) {
        auto ready = chunker.push(numbered(at, std::min(second, total - at)));
        chunks.insert(chunks.end(), ready.begin(), ready.end());
    }
    EXPECT_TRUE(chunker.vad_failed());
    auto rest = std::move(chunker).finish();
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    logger.sinks().pop_back();

    expect_seamless(chunks, total);
    ASSERT_EQ(chunks.size(), 1u) << "no blind cuts after the failure";
    const std::string log = captured.str();
    // The first push that leaves more than 45 s waiting is the 46th, hence the time in the
    // message.
    EXPECT_NE(log.find("Voice activity detection failed at 46.0s; decoding the rest in one piece"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("fake failure at frame 0"), std::string::npos);
    // Searches for a second "failed" after the first; the detector's own text says "failure" and
    // does not match.
    EXPECT_EQ(log.find("failed", log.find("failed") + 1), std::string::npos) << "warned once";
}

TEST(LongFormChunker, DetectorThatCannotBeBuiltAtTheEndStillLosesNothing) {
    LongFormChunker chunker([]() -> VadBackendResult { return std::unexpected("no model"); });
    // 44 s is below the 45 s that make push() score, but above the 40 s limit, so the factory is
    // first called in finish().
    chunker.push(numbered(0, 44 * second));
    const auto chunks = std::move(chunker).finish();
    expect_seamless(chunks, 44 * second);
    EXPECT_EQ(chunks.size(), 1u);
}

TEST(LongFormChunker, FinalFeedScoresThePartialFrame) {
    Factory factory{[](std::size_t) { return true; }, {}};
    LongFormChunker chunker(factory.make());
    chunker.push(numbered(0, 41 * second + 100));
    // 656,100 samples are 1281 whole frames and 228 samples over. The padded frame makes 1282
    // probabilities, while the returned position stays at the true end.
    EXPECT_EQ(*chunker.feed_vad(true), 41 * second + 100);
    EXPECT_EQ(chunker.probabilities().size(), (41 * second + 100 + 511) / 512);
}

TEST(UnspacedScript, KnowsScriptsWrittenWithoutSpaces) {
    // The ideographic full stop and, below, the full-width exclamation mark match through their
    // punctuation blocks and not through a script.
    EXPECT_TRUE(is_unspaced_script_char(U'\u3002'));
    EXPECT_TRUE(is_unspaced_script_char(U'あ'));
    EXPECT_TRUE(is_unspaced_script_char(U'漢'));
    EXPECT_TRUE(is_unspaced_script_char(U'ก'));
    EXPECT_TRUE(is_unspaced_script_char(U'\uFF01'));
    EXPECT_FALSE(is_unspaced_script_char(U'a'));
    EXPECT_FALSE(is_unspaced_script_char(U' '));
    // Korean puts spaces between words, so Hangul is not in the class.
    EXPECT_FALSE(is_unspaced_script_char(U'한'));
}

} // namespace
} // namespace sonvera::audio_toolkit
