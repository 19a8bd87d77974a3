// The front end against transformers' ParakeetFeatureExtractor, the extractor of CanaryProcessor
// (tools/reference/frontend_maker_reference.py), on the espeak-ng speech and 30 s of it.
#include "arch/canary/model.h"
#include "maker_frontend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CanaryFrontend, FrontEndMatchesTheMakersExtractor) {
    const std::string dir = CANARY_GOLDEN_DIR;
    const murmex_test::MakerComparison r = murmex_test::compare_model_with_maker<murmex::canary::CanaryModel>(
        dir + "/canary_single.gguf", dir + "/frontend_maker.gguf", CANARY_SPEECH_WAV);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.short_clip.our_frames, r.short_clip.maker_frames);
    EXPECT_EQ(r.long_clip.our_frames, r.long_clip.maker_frames);
    murmex_test::expect_within_maker_spread(r);
}

} // namespace
