// The front end against transformers' CohereAsrFeatureExtractor with dither 0
// (tools/reference/frontend_maker_reference.py), on the espeak-ng speech and 30 s of it.
#include "maker_frontend.h"
#include "session_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace cohere_test;

murmex_test::MakerComparison compare_with_pad_mode(const char * pad_mode) {
    murmex_test::TempDir dir;
    const std::string model = dir.file("cohere.gguf");
    if (!write_with_pad_mode(model, pad_mode)) {
        murmex_test::MakerComparison failed;
        failed.problem = "the edited model was not written";
        return failed;
    }
    return murmex_test::compare_model_with_maker<ch::CohereModel>(model, golden("frontend_maker.gguf"),
                                                                  COHERE_SPEECH_WAV);
}

// The converter writes "constant", as the extractor centres its frames on zeros; "reflect", which the
// committed small model still says, matches the extractor at neither end.
TEST(CohereFrontend, FrontEndMatchesTheMakersExtractor) {
    const murmex_test::MakerComparison r = compare_with_pad_mode("constant");
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.short_clip.our_frames, r.short_clip.maker_frames);
    EXPECT_EQ(r.long_clip.our_frames, r.long_clip.maker_frames);
    murmex_test::expect_within_maker_spread(r);

    const murmex_test::MakerComparison reflect = compare_with_pad_mode("reflect");
    ASSERT_EQ(reflect.problem, "");
    EXPECT_GT(reflect.short_clip.error, 100 * r.short_clip.tolerance());
}

} // namespace
