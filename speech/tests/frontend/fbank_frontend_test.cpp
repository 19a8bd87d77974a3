/*
 * Checks the filter-bank front end on small inputs whose results can be worked out by hand: frame
 * counts, stacking of frames, band edges, the log floor, sample scaling and mean/variance
 * normalisation. The tests start from one base configuration, change a field or two and move it
 * into a front end. Where features are computed, compute replaces the output vector and returns
 * the number of rows, 0 meaning no features. Several tests run two front ends over the same noise
 * and compare them, so one serves as the reference for the other.
 */
#include "frontend/fbank_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>

namespace {

using murmex::FbankConfig;
using murmex::FbankFrontend;

// Windows of 400 samples every 160 are 25 ms every 10 ms at 16 kHz. output_dim has to follow
// lfr_m: 7 stacked frames of 80 bands make 560 columns, while (1, 1) switches stacking off and
// leaves 80.
FbankConfig sensevoice_like(int32_t lfr_m = 7, int32_t lfr_n = 6) {
    FbankConfig c;
    c.num_mels = 80;
    c.sample_rate = 16000;
    c.frame_length = 400;
    c.frame_shift = 160;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.output_dim = 80 * lfr_m;
    return c;
}

// The fixed seed gives the same samples on every call, so two front ends can be compared on equal
// input.
std::vector<float> fbank_noise(size_t n) {
    std::mt19937 rng(9);
    std::normal_distribution<float> dist(0.0f, 0.2f);
    std::vector<float> x(n);
    for (float & v : x)
        v = dist(rng);
    return x;
}

TEST(FbankFrontend, FrameCountsAndShortInput) {
    FbankConfig c = sensevoice_like(1, 1);
    const FbankFrontend fe(std::move(c));
    // The vector starts filled, and is filled again before the second case, so that finding it
    // empty proves compute cleared it.
    std::vector<float> out(5, 1.0f);
    EXPECT_EQ(fe.compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());
    out.assign(5, 1.0f);
    EXPECT_EQ(fe.compute(fbank_noise(399).data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fe.compute(fbank_noise(400).data(), 400, out), 1);
    EXPECT_EQ(out.size(), 80u);
    // Only whole windows count: 1 + (16000 - 400) / 160 = 1 + 97 = 98, with the remainder dropped.
    EXPECT_EQ(fe.compute(fbank_noise(16000).data(), 16000, out), 98);
}

TEST(FbankFrontend, LowFrameRateStacksWithRepeatedEdges) {
    FbankConfig single = sensevoice_like(1, 1);
    FbankConfig stacked_config = sensevoice_like();
    const FbankFrontend plain(std::move(single));
    const FbankFrontend stacked(std::move(stacked_config));
    const std::vector<float> x = fbank_noise(16000);
    std::vector<float> rows, out;
    ASSERT_EQ(plain.compute(x.data(), x.size(), rows), 98);
    // Stacked rows start every 6 frames, and a last partial step still gives a row: 98 / 6 rounds
    // up to 17.
    ASSERT_EQ(stacked.compute(x.data(), x.size(), out), 17);
    ASSERT_EQ(out.size(), 17u * 560u);
    // Compares slot l of stacked row j with a plain frame, value for value. It captures both
    // vectors by reference, so after the second pair of compute calls it looks at their new
    // contents.
    const auto slot_is_frame = [&](int32_t j, int32_t l, int32_t frame) {
        return std::equal(rows.begin() + frame * 80, rows.begin() + (frame + 1) * 80,
                          out.begin() + j * 560 + l * 80);
    };
    // Slot l of row j holds frame 6j + l - 3, limited to 0..97. Row 0 would begin at -3, so frame
    // 0 fills four slots; row 16 runs from 93 to 99, so frame 97 fills the last three.
    const int32_t first[] = {0, 0, 0, 0, 1, 2, 3};
    const int32_t last[] = {93, 94, 95, 96, 97, 97, 97};
    for (int32_t l = 0; l < 7; ++l) {
        EXPECT_TRUE(slot_is_frame(0, l, first[l])) << "slot " << l;
        EXPECT_TRUE(slot_is_frame(16, l, last[l])) << "slot " << l;
    }
    // One frame fills every slot.
    ASSERT_EQ(stacked.compute(x.data(), 400, out), 1);
    ASSERT_EQ(plain.compute(x.data(), 400, rows), 1);
    for (int32_t l = 0; l < 7; ++l)
        EXPECT_TRUE(slot_is_frame(0, l, 0));
}

TEST(FbankFrontend, PaddedSizesAndBankEdges) {
    // The padded size is the next power of two: 400 grows to 512, while 256 and 1 already are
    // powers of two and stay.
    for (const auto & [length, padded] : {std::pair{400, 512}, {256, 256}, {1, 1}}) {
        FbankConfig c = sensevoice_like(1, 1);
        c.frame_length = length;
        EXPECT_EQ(FbankFrontend(std::move(c)).padded_size, padded) << length;
    }
    FbankConfig c = sensevoice_like(1, 1);
    const FbankFrontend fe(std::move(c));
    // 512 / 2 + 1 bins, each 16000 / 512 = 31.25 Hz apart, stored band after band. Bin 256 is thus
    // exactly 8000 Hz and bin 255 is 7968.75 Hz.
    const int32_t bins = 257;
    for (int32_t b = 0; b < 80; ++b)
        EXPECT_EQ(fe.mel_banks[b * bins], 0.0f) << "DC in band " << b;
    // The last band falls to zero at 8000 Hz, the Nyquist bin.
    EXPECT_GT(fe.mel_banks[79 * bins + 255], 0.0f);
    EXPECT_NEAR(fe.mel_banks[79 * bins + 256], 0.0f, 1e-6f);
}

TEST(FbankFrontend, ConstantFrameLeavesOnlyTheLogFloor) {
    FbankConfig c = sensevoice_like(1, 1);
    const FbankFrontend fe(std::move(c));
    // Nothing of a constant level survives in the frame, so every band rests on the floor,
    // ln(2^-23) = -15.942385.
    const std::vector<float> dc(400, 0.25f);
    std::vector<float> out;
    ASSERT_EQ(fe.compute(dc.data(), dc.size(), out), 1);
    for (const float v : out)
        EXPECT_FLOAT_EQ(v, -15.942385f);
}

TEST(FbankFrontend, UpscaleEqualsPreScaledInput) {
    FbankConfig raw_config = sensevoice_like(1, 1);
    FbankConfig up_config = sensevoice_like(1, 1);
    up_config.upscale_samples = true;
    const FbankFrontend raw(std::move(raw_config));
    const FbankFrontend up(std::move(up_config));
    const std::vector<float> x = fbank_noise(4000);
    // Dividing by 32768, a power of two, changes only the exponent of a float, so the upscaling
    // front end gets back the samples the raw one sees.
    std::vector<float> scaled(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        scaled[i] = x[i] / 32768.0f;
    std::vector<float> a, b;
    ASSERT_EQ(raw.compute(x.data(), x.size(), a), up.compute(scaled.data(), scaled.size(), b));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-4f);
}

TEST(FbankFrontend, CmvnAddsThenMultipliesAndListsAreTakenOver) {
    FbankConfig c = sensevoice_like(1, 1);
    c.apply_cmvn = true;
    // The values tell the two orders apart: a feature of 3 becomes (3 - 1) * 2 = 4, whereas
    // scaling first would give 5.
    c.cmvn_shift.assign(80, -1.0f);
    c.cmvn_scale.assign(80, 2.0f);
    FbankConfig plain_config = sensevoice_like(1, 1);
    const FbankFrontend fe(std::move(c));
    // Reading c after the move is deliberate: empty lists show that the constructor took them over
    // instead of copying them.
    EXPECT_TRUE(c.cmvn_shift.empty());
    EXPECT_TRUE(c.cmvn_scale.empty());
    const FbankFrontend plain(std::move(plain_config));
    const std::vector<float> x = fbank_noise(400);
    std::vector<float> with_cmvn, without;
    fe.compute(x.data(), x.size(), with_cmvn);
    plain.compute(x.data(), x.size(), without);
    for (size_t i = 0; i < without.size(); ++i)
        EXPECT_FLOAT_EQ(with_cmvn[i], (without[i] - 1.0f) * 2.0f);
}

TEST(FbankFrontend, InconsistentConfigurationGivesNoFeatures) {
    FbankConfig c = sensevoice_like();
    c.output_dim = 80; // not num_mels x lfr_m
    // Construction goes through even though 80 is not 80 x 7 = 560; the mismatch shows up in
    // compute, which returns 0 and clears the output.
    const FbankFrontend fe(std::move(c));
    std::vector<float> out(3, 0.0f);
    EXPECT_EQ(fe.compute(fbank_noise(16000).data(), 16000, out), 0);
    EXPECT_TRUE(out.empty());
}

} // namespace
