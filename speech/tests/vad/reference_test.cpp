// The real Silero v6.2 detector against the probabilities onnxruntime computes from the original file.

#include "vad_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vad_test {
namespace {

constexpr float tolerance = 1e-4f;

TEST(SileroReference, EveryFrameOfEveryClipMatchesTheReference) {
    ModelPtr model = load(cached_model("silero-vad-v6.2-F32.gguf"));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(clips().size(), 4u);
    for (const Clip & c : clips()) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 2}) {
            SessionPtr session = open_session(model.get(), threads);
            const std::vector<float> probs = probabilities(session.get(), c.samples, 0);
            const float worst = max_abs_difference(probs, c.reference);
            std::printf("%-13s %d thread(s): %zu frames, max |difference| %.3g\n", c.name.c_str(), threads,
                        probs.size(), static_cast<double>(worst));
            EXPECT_LT(worst, tolerance);
        }
    }
}

// Single frames, odd pieces and feeds of several 256-frame blocks carry the same stream state.
TEST(SileroReference, PiecesOfAnySizeGiveTheProbabilitiesOfSingleFrames) {
    ModelPtr model = load(cached_model("silero-vad-v6.2-F32.gguf"));
    ASSERT_NE(model, nullptr);
    std::vector<float> recording;
    for (const char * name : {"speech_noise", "silence", "speech"}) {
        const Clip & c = clip(name);
        // Whole frames only, so that the reference's frames line up in the joined recording.
        recording.insert(recording.end(), c.samples.begin(), c.samples.begin() + c.reference.size() * 512);
    }
    SessionPtr session = open_session(model.get(), 2);
    const std::vector<float> single = probabilities(session.get(), recording, 512);
    ASSERT_EQ(single.size(), 837u); // blocks of 256, 256, 256 and 69 frames when fed at once
    // The first clip starts the stream as the reference did; the later ones continue it.
    const std::vector<float> first(single.begin(), single.begin() + 279);
    EXPECT_LT(max_abs_difference(first, clip("speech_noise").reference), tolerance);
    for (size_t piece : {size_t{0}, size_t{300}, size_t{4999}, size_t{512 * 300}}) {
        SCOPED_TRACE(piece);
        murmex_vad_stream_reset(session.get());
        EXPECT_EQ(probabilities(session.get(), recording, piece), single);
    }
}

} // namespace
} // namespace vad_test
