// The front end against NeMo's AudioToMelSpectrogramPreprocessor as the released model sets it up
// (tools/reference/frontend_maker_reference.py), on the espeak-ng speech and 30 s of it.
#include "arch/canary_qwen/model.h"
#include "maker_frontend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CanaryQwenFrontend, FrontEndMatchesTheMakersExtractor) {
    const std::string dir = CANARY_QWEN_TEST_DIR "/golden";
    const murmex_test::MakerComparison r =
        murmex_test::compare_model_with_maker<murmex::canary_qwen::CanaryQwenModel>(
            dir + "/canary_qwen.gguf", dir + "/frontend_maker.gguf", CANARY_QWEN_SPEECH_WAV);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.short_clip.our_frames, r.short_clip.maker_frames);
    EXPECT_EQ(r.long_clip.our_frames, r.long_clip.maker_frames);
    murmex_test::expect_within_maker_spread(r);
}

} // namespace
