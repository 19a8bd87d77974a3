// The application's debounced gate over the speech library's real Silero detector: it must open where
// the reference runtime's probabilities say speech begins.

#include "audio_toolkit/vad/debounced_vad.h"
#include "library_silero.h"
#include "vad/vad_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vad_gate_test {
namespace {

using sonvera::audio_toolkit::DebouncedVad;

// 512 samples in 32 ms means 16 kHz audio; the two constants must change together.
constexpr int frame = 512;
constexpr double frame_ms = 32.0;
constexpr double tolerance_ms = 100.0;

// Frames at which the gate opened, each moved back to the first frame of its onset run.
std::vector<int> gate_onsets(DebouncedVad & gate, const std::vector<float> & samples) {
    std::vector<int> onsets;
    bool open = false;
    // A trailing part shorter than a frame is dropped.
    for (int f = 0; (f + 1) * frame <= static_cast<int>(samples.size()); ++f) {
        auto kept = gate.push_frame(std::span<const float>(samples.data() + f * frame, frame));
        EXPECT_TRUE(kept.has_value());
        const bool now_open = gate.stats()->in_speech;
        if (now_open && !open) {
            // The gate opens on the last frame of its onset run. With onset_frames of 3, opening
            // at frame 10 is recorded as 10 - 3 + 1 = 8.
            onsets.push_back(f - static_cast<int>(gate.onset_frames()) + 1);
        }
        open = now_open;
    }
    return onsets;
}

// Where the reference's probabilities rise above the threshold after a pause long enough to close the gate.
std::vector<int> reference_onsets(const std::vector<float> & reference, int quiet_frames) {
    std::vector<int> onsets;
    // Starts as if a full pause had passed, so speech in frame 0 counts as an onset.
    int below = quiet_frames;
    for (int f = 0; f < static_cast<int>(reference.size()); ++f) {
        if (reference[f] > LibrarySilero::threshold) {
            // With quiet_frames of 3, a dip of two frames continues the same speech, while three
            // make the next rise a new onset.
            if (below >= quiet_frames) {
                onsets.push_back(f);
            }
            below = 0;
        } else {
            ++below;
        }
    }
    return onsets;
}

// In whole frames the tolerance is three: 3 * 32 = 96 ms passes and 4 * 32 = 128 ms does not.
bool near_one_of(int frame_index, const std::vector<int> & others) {
    for (int other : others) {
        if (std::abs(frame_index - other) * frame_ms <= tolerance_ms) {
            return true;
        }
    }
    return false;
}

TEST(VadGate, OpensWithinAHundredMillisecondsOfTheReferenceOnsets) {
    vad_test::ModelPtr model = vad_test::load(vad_test::cached_model("silero-vad-v6.2-F32.gguf"));
    ASSERT_NE(model, nullptr);
    for (const auto & c : vad_test::clips()) {
        SCOPED_TRACE(c.name);
        // A new gate and session for each clip keep one clip's state out of the next; the model is
        // shared and must outlive them.
        auto gate = DebouncedVad::create(std::make_unique<LibrarySilero>(model.get()));
        ASSERT_TRUE(gate.has_value());
        const std::vector<int> found = gate_onsets(*gate, c.samples);
        const std::vector<int> expected =
            reference_onsets(c.reference, static_cast<int>(gate->hangover_frames()) + 1);
        std::printf("%-13s gate onsets (ms):", c.name.c_str());
        for (size_t i = 0; i < found.size(); ++i) {
            std::printf(" %.0f", found[i] * frame_ms);
        }
        std::printf("; reference onsets (ms):");
        for (int onset : expected) {
            std::printf(" %.0f", onset * frame_ms);
        }
        std::printf("\n");
        const bool speech = c.name.find("speech") != std::string::npos;
        // The clip's name decides what is expected: the reference must have onsets in speech clips
        // and none in others.
        EXPECT_EQ(expected.empty(), !speech);
        if (speech) {
            EXPECT_GE(found.size(), 2u) << "two sentences";
        }
        // Matching runs both ways: this loop catches false openings, the next one missed onsets.
        // Without speech `expected` is empty, so any opening fails.
        for (int onset : found) {
            EXPECT_TRUE(near_one_of(onset, expected)) << "gate opened at frame " << onset;
        }
        for (int onset : expected) {
            EXPECT_TRUE(near_one_of(onset, found)) << "no opening near reference onset at frame " << onset;
        }
    }
}

} // namespace
} // namespace vad_gate_test
