/*
 * Checks the debounced gate, the Earshot detector and the functions that build them. A gate test
 * scripts a fake detector by frame index, pushes numbered frames through DebouncedVad and reads
 * back from the sample values which frames came out at each step. The gate's rules thus show up as
 * exact frame lists: the onset that opens it, the pre-roll replayed on opening, and the hangover
 * after speech. The Earshot tests run the real detector on synthetic signals, and the last test
 * checks how backends are wired and which counts go with each frame size.
 */
#include "audio_toolkit/vad/build_vad.h"
#include "audio_toolkit/vad/debounced_vad.h"
#include "audio_toolkit/vad/earshot_vad.h"
#include "fake_detector.h"

#include <gtest/gtest.h>

#include <cmath>

#include <set>

namespace sonvera::audio_toolkit {
namespace {

using testing::FakeDetector;

// Frame i holds the value i everywhere, so released runs show which frames they came from.
std::vector<float> numbered_frame(std::size_t index, std::size_t size) {
    return std::vector<float>(size, float(index));
}

// Reads only the first sample of each frame, which is enough because numbered_frame fills a frame
// with one value. The size must be non-zero, or the loop would not advance on a non-empty run.
std::vector<std::size_t> frames_in(std::span<const float> run, std::size_t size) {
    std::vector<std::size_t> frames;
    for (std::size_t at = 0; at < run.size(); at += size)
        frames.push_back(std::size_t(run[at]));
    return frames;
}

DebouncedVad gate(std::size_t frame_size, std::function<bool(std::size_t)> speech,
                  std::function<bool(std::size_t)> fail = {}) {
    auto made =
        DebouncedVad::create(std::make_unique<FakeDetector>(frame_size, std::move(speech), std::move(fail)));
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

// Pushes frames 0..count-1 and records, per frame, which frames were released.
std::vector<std::vector<std::size_t>> run_gate(DebouncedVad & vad, std::size_t count, std::size_t first = 0) {
    // Entry k belongs to frame first + k, so with first at zero the index into the result is the
    // frame number.
    std::vector<std::vector<std::size_t>> released;
    for (std::size_t i = first; i < first + count; ++i) {
        const auto frame = numbered_frame(i, vad.frame_size());
        auto kept = vad.push_frame(frame);
        EXPECT_TRUE(kept.has_value());
        // A withheld frame and an error both become an empty entry; the expectation above tells
        // them apart. The numbers are copied out here because a released run can be a view of
        // memory that does not outlive the loop body.
        released.push_back(kept && *kept ? frames_in(**kept, vad.frame_size()) : std::vector<std::size_t>{});
    }
    return released;
}

TEST(DebouncedVad, CountsFollowTheFrameSize) {
    auto silero = gate(512, [](std::size_t) { return false; });
    EXPECT_EQ(silero.pre_roll_frames(), 15u);
    EXPECT_EQ(silero.hangover_frames(), 15u);
    EXPECT_EQ(silero.onset_frames(), 2u);
    auto earshot = gate(256, [](std::size_t) { return false; });
    EXPECT_EQ(earshot.pre_roll_frames(), 29u);
    EXPECT_EQ(earshot.onset_frames(), 4u);
    // 52 frames of 512 samples and 104 of 256 cover the same 26,624 samples. BuildsEachBackend
    // expects these two values again as the long hangover.
    EXPECT_EQ(frames_for(26'400'000, 512), 52u);
    EXPECT_EQ(frames_for(26'400'000, 256), 104u);
    EXPECT_EQ(
        DebouncedVad::create(std::make_unique<FakeDetector>(0, [](std::size_t) { return true; })).error(),
        "VAD frame size must be non-zero");
}

TEST(DebouncedVad, OnsetReleasesThePreRollOnce) {
    auto vad = gate(512, [](std::size_t i) { return i >= 20; });
    const auto released = run_gate(vad, 23);
    for (std::size_t i = 0; i <= 20; ++i)
        EXPECT_TRUE(released[i].empty()) << i;
    std::vector<std::size_t> expected;
    // Speech starts at 20 and two speech frames open the gate, so it opens on 21. The release is
    // that frame plus the 15 before it, back to 21 - 15 = 6; frames 0 to 5 have fallen out of the
    // pre-roll.
    for (std::size_t i = 6; i <= 21; ++i)
        expected.push_back(i);
    EXPECT_EQ(released[21], expected); // 16 frames, 8192 samples
    EXPECT_EQ(released[22], std::vector<std::size_t>{22});
    EXPECT_EQ(vad.stats()->withheld_frames, 0u);
}

TEST(DebouncedVad, LoneSpeechFrameNeverOpens) {
    // The silent frame 6 sets the onset counter back to zero, so 5 and 7 do not add up to the two
    // speech frames in a row that a 512-sample gate needs.
    auto vad = gate(512, [](std::size_t i) { return i == 5 || i == 7; });
    const auto released = run_gate(vad, 10);
    for (const auto & run : released)
        EXPECT_TRUE(run.empty());
    EXPECT_EQ(vad.stats()->onset_counter, 0u);
    EXPECT_FALSE(vad.stats()->in_speech);
}

TEST(DebouncedVad, HangoverPassesExactlyItsFramesThenCloses) {
    // Speech on frames 0-1, then silence.
    auto vad = gate(512, [](std::size_t i) { return i < 2; });
    const auto released = run_gate(vad, 20);
    EXPECT_EQ(released[1], (std::vector<std::size_t>{0, 1}));
    // The gate opened on 1, so its 15 hangover frames are 2 to 16. Frame 17 is the first one past
    // them: it closes the gate and is itself withheld.
    for (std::size_t i = 2; i < 17; ++i)
        EXPECT_EQ(released[i], std::vector<std::size_t>{i}) << i;
    EXPECT_TRUE(released[17].empty());
    EXPECT_FALSE(vad.stats()->in_speech);
    EXPECT_GE(vad.stats()->withheld_frames, 1u);
}

TEST(DebouncedVad, SpeechDuringHangoverRefillsIt) {
    // The single speech frame at 10 is enough because the gate is still open; the two-frame onset
    // applies to a closed gate.
    const std::set<std::size_t> speech = {0, 1, 10};
    auto vad = gate(512, [&](std::size_t i) { return speech.contains(i); });
    const auto released = run_gate(vad, 30);
    // Frame 10 refills the hangover: frames 11..25 still pass, 26 closes.
    for (std::size_t i = 2; i <= 25; ++i)
        EXPECT_EQ(released[i], std::vector<std::size_t>{i}) << i;
    EXPECT_TRUE(released[26].empty());
}

TEST(DebouncedVad, FramesPassedInTheHangoverAreNotReplayed) {
    // Speech 0-1, hangover 2-16, closed at 17, speech again from 18.
    auto vad = gate(512, [](std::size_t i) { return i < 2 || i >= 18; });
    const auto released = run_gate(vad, 20);
    EXPECT_TRUE(released[18].empty());
    // A full pre-roll of 15 would reach back to frame 4, but 4 to 16 have already been passed on.
    // Only 17, withheld on closing, and 18, the first onset frame, may come before 19, so no frame
    // is delivered twice.
    EXPECT_EQ(released[19], (std::vector<std::size_t>{17, 18, 19}));
}

TEST(DebouncedVad, SetHangoverSurvivesResetAndKeepsThePreRoll) {
    auto vad = gate(512, [](std::size_t i) { return i < 2; });
    // The gate opens on 1, so a hangover of 52 covers frames 2 to 53 and frame 54 closes it. Had
    // the reset brought back the default of 15, the gate would close at 17.
    vad.set_hangover(52);
    vad.reset();
    EXPECT_EQ(vad.hangover_frames(), 52u);
    EXPECT_EQ(vad.pre_roll_frames(), 15u);
    const auto released = run_gate(vad, 60);
    EXPECT_EQ(released[53], std::vector<std::size_t>{53});
    EXPECT_TRUE(released[54].empty());
}

TEST(DebouncedVad, BackendErrorLeavesTheGateAlone) {
    // Frame 1 brings the onset counter to 1. The failure at 2 neither advances nor clears it, so
    // speech at 3 makes it 2 and opens the gate.
    auto vad = gate(
        512, [](std::size_t i) { return i >= 1; }, [](std::size_t i) { return i == 2; });
    ASSERT_TRUE(vad.push_frame(numbered_frame(0, 512)).has_value());
    ASSERT_TRUE(vad.push_frame(numbered_frame(1, 512)).has_value());
    const auto failed = vad.push_frame(numbered_frame(2, 512));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "fake failure at frame 2");
    EXPECT_EQ(vad.stats()->onset_counter, 1u);
    // The failed frame stays pending, so the onset replays it.
    auto opened = vad.push_frame(numbered_frame(3, 512));
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    EXPECT_EQ(frames_in(**opened, 512), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(DebouncedVad, ResetForgetsEverything) {
    auto inner = std::make_unique<FakeDetector>(512, [](std::size_t i) { return i >= 1; });
    // The fake moves into the gate but stays alive as long as vad does, so this pointer can still
    // show that the reset reached the wrapped detector.
    auto * fake = inner.get();
    auto vad = std::move(*DebouncedVad::create(std::move(inner)));
    // Speech from 1 on opens the gate at 2. It must be open before the reset, or the cleared
    // values below would prove nothing.
    run_gate(vad, 4);
    EXPECT_TRUE(vad.stats()->in_speech);
    vad.reset();
    EXPECT_EQ(fake->resets, 1u);
    const auto stats = *vad.stats();
    EXPECT_FALSE(stats.in_speech);
    EXPECT_EQ(stats.withheld_frames, 0u);
    EXPECT_EQ(stats.onset_counter, 0u);
    EXPECT_EQ(stats.hangover_counter, 0u);
    EXPECT_FALSE(vad.probabilities(std::vector<float>(512)).has_value());
}

TEST(EarshotVad, ChecksFramesAndClampsOnlyItsOwnCopy) {
    EarshotVad vad;
    EXPECT_EQ(vad.frame_size(), 256u);
    EXPECT_EQ(vad.push_frame(std::vector<float>(255)).error(), "expected 256 samples, got 255");
    std::vector<float> bad(256, 0.0f);
    bad[7] = std::nanf("");
    EXPECT_EQ(vad.push_frame(bad).error(), "Earshot VAD input contained a non-finite sample");
    bad[7] = INFINITY;
    EXPECT_EQ(vad.is_voice(bad).error(), "Earshot VAD input contained a non-finite sample");
    // push_frame takes exactly one frame, while probabilities takes a whole number of them. So 300
    // samples are refused, but no samples at all give an empty result and not an error.
    EXPECT_EQ(vad.probabilities(std::vector<float>(300)).error(),
              "expected whole 256-sample frames, got 300 samples");
    EXPECT_TRUE(vad.probabilities({})->empty());

    // A loud pitched frame: what comes back is the caller's frame, 1.5 and all.
    std::vector<float> loud(256);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i % 100 < 5) ? 1.5f : -0.05f;
    // These three pushes only have to succeed; whether they count as speech is left open. The
    // fourth one must be kept.
    for (int warm = 0; warm < 3; ++warm)
        ASSERT_TRUE(vad.push_frame(loud).has_value());
    auto kept = vad.push_frame(loud);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    // Equal addresses show that the result is a view of loud and not a copy, so the caller's
    // buffer has to outlive it.
    EXPECT_EQ((*kept)->data(), loud.data());
    EXPECT_EQ((**kept)[0], 1.5f);
}

TEST(EarshotVad, ResetRestoresTheInitialState) {
    std::vector<float> pulses(512 * 4);
    for (std::size_t i = 0; i < pulses.size(); ++i)
        pulses[i] = (i % 80 < 4) ? 0.8f : -0.04f;
    EarshotVad fresh;
    const auto first = *fresh.probabilities(pulses);
    EXPECT_GE(first.back(), 0.5f);
    fresh.reset();
    // Exact float equality is intended: the same samples from the same starting state must give
    // the same numbers, and state left from the first run could shift them.
    EXPECT_EQ(*fresh.probabilities(pulses), first);
    for (float p : first)
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
}

TEST(BuildVad, BuildsEachBackend) {
    VadEnvironment none;
    auto earshot = build_vad_backend(VadBackend::earshot, none);
    ASSERT_TRUE(earshot.has_value());
    EXPECT_EQ((*earshot)->frame_size(), 256u);
    EXPECT_FALSE((*earshot)->stats().has_value());

    // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(build_vad_backend(VadBackend::silero, none).error().rfind("Failed to create SileroVad: ", 0),
              0u);

    VadEnvironment with_silero{[] {
        return VadBackendResult{std::make_unique<FakeDetector>(512, [](std::size_t) { return false; })};
    }};
    auto capture = build_capture_vad(VadBackend::silero, with_silero);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->vad->frame_size(), 512u);
    EXPECT_EQ(capture->short_hangover_frames, 15u);
    EXPECT_EQ(capture->long_hangover_frames, 52u);
    EXPECT_TRUE(capture->vad->stats().has_value());

    auto debounced = DebouncedVad::create(VadBackend::earshot, none);
    ASSERT_TRUE(debounced.has_value());
    EXPECT_EQ(debounced->onset_frames(), 4u);

    auto earshot_capture = build_capture_vad(VadBackend::earshot, none);
    ASSERT_TRUE(earshot_capture.has_value());
    EXPECT_EQ(earshot_capture->short_hangover_frames, 29u);
    EXPECT_EQ(earshot_capture->long_hangover_frames, 104u);

    VadEnvironment failing{
        [] { return VadBackendResult{std::unexpected("Failed to resolve VAD path: gone")}; }};
    EXPECT_EQ(build_capture_vad(VadBackend::silero, failing).error(), "Failed to resolve VAD path: gone");
}

} // namespace
} // namespace sonvera::audio_toolkit
