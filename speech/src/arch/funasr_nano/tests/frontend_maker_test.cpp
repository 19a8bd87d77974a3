// The front end against transformers' FunAsrNanoFeatureExtractor
// (tools/reference/frontend_maker_reference.py) on the espeak-ng speech and 30 s of it, through a model file
// with the published 80 bands: the extractor run on samples times 32768 as the model file asks and with our
// triangles in its filter bank (kaldi's own differ by up to 0.014 there), so the framing, window, log and
// frame stacking are the maker's.
#include "arch/funasr_nano/funasr_nano.h"
#include "maker_frontend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FunAsrNanoFrontend, FrontEndMatchesTheMakersExtractor) {
    const std::string dir = FUNASR_NANO_TEST_DIR "/golden";
    const murmex_test::MakerComparison r =
        murmex_test::compare_model_with_maker<murmex::funasr_nano::FunAsrNanoModel>(
            dir + "/frontend_80.gguf", dir + "/frontend_maker.gguf", FUNASR_NANO_SPEECH_WAV);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.short_clip.our_frames, r.short_clip.maker_frames);
    EXPECT_EQ(r.long_clip.our_frames, r.long_clip.maker_frames);
    murmex_test::expect_within_maker_spread(r);
}

} // namespace
