// Encoder frames of a feature sequence and the longest audio the position table covers.

#include "arch/cohere/geometry.h"

#include <gtest/gtest.h>

namespace cohere_test {
namespace {

TEST(CohereGeometry, EncoderFrames) {
    struct Case {
        int32_t n, factor, frames;
    };
    const Case cases[] = {{1000, 8, 125}, {1001, 8, 126}, {10, 6, 1}, {5, 1, 5},
                          {0, 8, 0},      {7, 0, 0},      {1, 8, 1}};
    for (const Case & c : cases) {
        EXPECT_EQ(murmex::cohere::encoder_frames(c.n, c.factor), c.frames) << c.n << " / " << c.factor;
    }
}

TEST(CohereGeometry, MaxAudioMs) {
    murmex::cohere::HParams hp;
    hp.encoder.pos_emb_max_len = 5000;
    hp.encoder.subsampling_factor = 8;
    hp.frontend.hop_length = 160;
    hp.frontend.sample_rate = 16000;
    EXPECT_EQ(murmex::cohere::max_audio_ms(hp), 400000u);
    hp.encoder.pos_emb_max_len = 1 << 20; // the read bound: no 32-bit overflow
    hp.frontend.hop_length = 1 << 16;
    hp.frontend.sample_rate = 1;
    EXPECT_EQ(murmex::cohere::max_audio_ms(hp), (uint64_t{1} << 39) * 1000u);
    hp.encoder.pos_emb_max_len = 0;
    EXPECT_EQ(murmex::cohere::max_audio_ms(hp), 0u);
}

} // namespace
} // namespace cohere_test
