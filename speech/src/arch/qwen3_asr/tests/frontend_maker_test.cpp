// The front end against transformers' Qwen3ASRFeatureExtractor (tools/reference/frontend_maker_reference.py),
// on the espeak-ng speech and 30 s of it, through a model file with the published 128 bands.
#include "arch/qwen3_asr/model.h"
#include "maker_frontend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The extractor pads a clip shorter than its 30 s window with zeros and keeps every frame whose centre
// lies in the audio: one more than ours when the clip is not a whole number of hops (the speech is 48193
// samples), a frame mostly past the audio. The frames both have agree.
TEST(Qwen3AsrFrontend, FrontEndMatchesTheMakersExtractor) {
    const std::string dir = QWEN3_ASR_TEST_DIR "/golden";
    const murmex_test::MakerComparison r =
        murmex_test::compare_model_with_maker<murmex::qwen3_asr::QwenAsrModel>(
            dir + "/frontend_128.gguf", dir + "/frontend_maker.gguf", QWEN3_ASR_SPEECH_WAV);
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(r.short_clip.our_frames + 1, r.short_clip.maker_frames);
    EXPECT_EQ(r.long_clip.our_frames, r.long_clip.maker_frames);
    murmex_test::expect_within_maker_spread(r);
}

} // namespace
