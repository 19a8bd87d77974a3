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

// Single frames, odd pieces and blocks that straddle the 256-frame graph carry the same stream state.
TEST(SileroReference, PiecesOfAnySizeGiveTheProbabilitiesOfSingleFrames) {
    ModelPtr model = load(cached_model("silero-vad-v6.2-F32.gguf"));
    ASSERT_NE(model, nullptr);
    const Clip & c = clip("speech_noise");
    SessionPtr session = open_session(model.get(), 2);
    const std::vector<float> single = probabilities(session.get(), c.samples, 512);
    EXPECT_LT(max_abs_difference(single, c.reference), tolerance);
    for (size_t piece : {size_t{0}, size_t{300}, size_t{4999}, size_t{512 * 300}}) {
        SCOPED_TRACE(piece);
        murmex_vad_stream_reset(session.get());
        const std::vector<float> probs = probabilities(session.get(), c.samples, piece);
        EXPECT_EQ(probs, single);
    }
}

} // namespace
} // namespace vad_test
