// Stacked log-mel and delta features against GraniteSpeech5FeatureExtractor, at the lengths where the
// frame count is made even.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace granite5_ctc_test {
namespace {

TEST(Granite5CtcFeatures, MatchTheExtractorAroundTheEvenFrameExtension) {
    Loaded m;
    load(small_model_path(), m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    // The file holds one feature tensor per tested length. Each case passes a prefix of the same
    // audio by giving a smaller sample count.
    GgufData golden(golden_dir() + "/reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> audio = golden.floats("audio");
    struct Case {
        int samples;
        const char * name;
        int32_t t_enc;
    };
    // Two mel frames are stacked into one encoder frame, so t_enc is half the even frame count:
    // two frames give 1, four give 2.
    const Case cases[] = {
        {479, "features.479", 1}, // two mel frames, no extension
        {480, "features.480", 2}, // three frames, extended to four by one zero sample
        {481, "features.481", 2},
        {static_cast<int>(audio.size()), "features", 30},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> out;
        int32_t t_enc = 0;
        ASSERT_EQ(murmex::granite5_ctc::compute_features(*m.get().frontend, m.get().hparams, audio.data(),
                                                         c.samples, 1, out, t_enc),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(t_enc, c.t_enc);
        const std::vector<float> want = golden.floats(c.name);
        // The loop below indexes out by the size of want, so a mismatch has to end the test here.
        ASSERT_EQ(out.size(), want.size());
        // Keeps the largest absolute difference, so a bad case reports one failure instead of one
        // per value.
        float worst = 0.0f;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::fabs(out[i] - want[i]));
        }
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(Granite5CtcFeatures, FewerSamplesThanOneHopFail) {
    Loaded m;
    load(small_model_path(), m);
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    // The hop is 160 samples, so 159 is the longest input that must be refused.
    const std::vector<float> audio(159, 0.1f);
    std::vector<float> out;
    // A value no successful call could give, which shows that a failure leaves the output argument
    // untouched.
    int32_t t_enc = -7;
    EXPECT_EQ(murmex::granite5_ctc::compute_features(*m.get().frontend, m.get().hparams, audio.data(), 159, 1,
                                                     out, t_enc),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t_enc, -7);
}

} // namespace
} // namespace granite5_ctc_test
