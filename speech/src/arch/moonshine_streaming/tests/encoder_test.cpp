// The encoder and adapter against transformers' MoonshineStreamingForConditionalGeneration, and their
// geometry: frame counts and sliding-window masks.

#include "arch/moonshine_streaming/encoder.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// Checks the encoder from its arithmetic up to its full output. The first two tests need no model:
// they compare frame counts and mask cells with tables worked out by hand. The others open a
// reference model, pass audio through encode_window and its frames on to run_adapter, and compare
// the floats with stored reference values, or one adapter call with another. encode_window returns
// its frames and their count through its last two arguments, and run_adapter needs both.
TEST(MoonshineStreamingEncoder, FrameCountsHalveTheInputFramesTwice) {
    ms::HParams hp;
    hp.frame_len = 80;
    const struct {
        int64_t samples;
        int32_t frames;
    } cases[] = {{16000, 50}, {80, 1}, {79, 0}, {240, 1}, {320, 1}, {400, 2}, {0, 0}};
    // The expected counts come from whole 80-sample input frames, halved twice and rounded up each
    // time: 400 samples give 5, then 3, then 2. A partial input frame counts for nothing, so 79
    // samples give 0.
    for (const auto & c : cases) {
        EXPECT_EQ(ms::encoder_frames(hp, c.samples), c.frames) << c.samples;
    }
}

TEST(MoonshineStreamingEncoder, WindowMaskLetsAFrameSeeItsReach) {
    const struct {
        int left, right, query, first, last; // visible keys first..last (first > last: none)
    } cases[] = {{16, 4, 20, 5, 23}, {1, 1, 7, 7, 7}, {3, 0, 2, 0, 2}, {0, 0, 5, 1, 0}, {0, 2, 5, 6, 6}};
    const int t = 30;
    std::vector<float> mask(static_cast<size_t>(t) * t);
    for (const auto & c : cases) {
        ms::fill_window_mask(t, c.left, c.right, mask.data());
        for (int j = 0; j < t; ++j) {
            // Rows are queries and columns are keys; a cell of 0 leaves the key visible.
            const bool open = mask[static_cast<size_t>(c.query) * t + j] == 0.0f;
            EXPECT_EQ(open, j >= c.first && j <= c.last)
                << "(" << c.left << ", " << c.right << ") query " << c.query << " key " << j;
        }
    }
}

TEST(MoonshineStreamingEncoder, EncodeWindowRefusesPartialFrames) {
    ReferenceModel m;
    std::string why;
    ASSERT_TRUE(m.open("small", why)) << why;
    std::vector<float> samples(79, 0.1f), frames;
    int32_t t = 0;
    EXPECT_EQ(ms::encode_window(m.session_of(), m.typed(), samples.data(), 79, false, frames, t),
              MURMEX_STATUS_INVALID_ARGUMENT);
    // One more sample completes the frame. Using the same session also shows that the refused call
    // left it usable.
    samples.resize(80);
    ASSERT_EQ(ms::encode_window(m.session_of(), m.typed(), samples.data(), 80, false, frames, t),
              MURMEX_STATUS_OK);
    EXPECT_EQ(t, 1);
    // One frame of 32 floats, the encoder width of this model.
    EXPECT_EQ(frames.size(), 32u);
}

// Both attention roads, on the model with a projecting adapter and on the one with equal widths and a
// padded head dimension.
TEST(MoonshineStreamingEncoder, EncoderAndAdapterMatchTheReference) {
    for (const char * name : {"small", "equal"}) {
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(std::string(name) + (flash ? " flash" : " plain"));
            ReferenceModel m;
            std::string why;
            ASSERT_TRUE(m.open(name, why)) << why;
            // Set after opening and before the encode call, so each pass of the loop runs on the
            // attention road it names.
            m.session_of().encoder_flash = flash;
            const std::vector<float> & audio = m.values["audio"];
            std::vector<float> frames, adapted;
            int32_t t = 0;
            ASSERT_EQ(ms::encode_window(m.session_of(), m.typed(), audio.data(),
                                        static_cast<int>(audio.size()), false, frames, t),
                      MURMEX_STATUS_OK);
            EXPECT_EQ(t, 24);
            EXPECT_LT(relative_rms(frames, m.values["encoder_out"]), 1e-4);
            // The adapter gets the frames just computed, not the reference ones, so its limit also
            // covers any error carried over from the encoder.
            ASSERT_EQ(ms::run_adapter(m.session_of(), m.typed(), frames.data(), t, 0, false, adapted),
                      MURMEX_STATUS_OK);
            EXPECT_LT(relative_rms(adapted, m.values["adapted"]), 1e-4);
        }
    }
}

TEST(MoonshineStreamingEncoder, AdapterPositionsStartAtTheOffset) {
    ReferenceModel m;
    std::string why;
    ASSERT_TRUE(m.open("equal", why)) << why;
    // Equal widths: the adapter only adds position rows, so zero frames give the rows themselves.
    const int d = m.typed().hparams.enc_d_model;
    std::vector<float> zeros(static_cast<size_t>(d) * 3, 0.0f), from0, from2;
    ASSERT_EQ(ms::run_adapter(m.session_of(), m.typed(), zeros.data(), 3, 0, false, from0), MURMEX_STATUS_OK);
    // One frame at offset 2 must get the same row as the third frame of a call starting at 0. This
    // is what lets frames be adapted in pieces and still match a single pass.
    ASSERT_EQ(ms::run_adapter(m.session_of(), m.typed(), zeros.data(), 1, 2, false, from2), MURMEX_STATUS_OK);
    ASSERT_EQ(from2.size(), static_cast<size_t>(d));
    for (int j = 0; j < d; ++j) {
        // Row 2 starts at element 2 * d; for d = 4 that is elements 8 to 11. Exact equality is
        // fair because both calls add the same row to zeros.
        EXPECT_EQ(from2[static_cast<size_t>(j)], from0[static_cast<size_t>(2 * d + j)]);
    }
}

} // namespace
} // namespace moonshine_streaming_test
