/*
 * Checks the log-mel front end against values that follow from its definition, without reference
 * files. Most tests build a configuration from the defaults plus a few text options, pass seeded
 * noise, silence or an impulse through a helper, and look at the status, the shape and the
 * band-by-time output. Others read the window and filterbank tables the front end exposes. The
 * helper fills the outputs with marker values beforehand, so a refused call can be shown to have
 * written nothing. The last tests cover threads, both inside one compute call and across several
 * calls on a shared front end.
 */
#include "frontend/mel_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>

namespace {

using murmex::FrontendConfig;
using murmex::MelFrontend;

struct Result {
    murmex_status status;
    std::vector<float> out;
    int32_t rows = -1;
    int32_t columns = -1;
};

Result run(const MelFrontend & fe, const std::vector<float> & samples, int32_t threads = 1,
           int32_t keep = 0) {
    // The single 7 and the two -1 are markers: if they are still there after a refusal, compute
    // did not touch its outputs.
    Result r{MURMEX_STATUS_OK, {7.0f}, -1, -1};
    r.status = fe.compute(samples.data(), samples.size(), r.out, &r.rows, &r.columns, threads, keep);
    return r;
}

// Seeded afresh on each call, so equal arguments give equal samples.
std::vector<float> noise(size_t n, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> x(n);
    for (float & v : x)
        v = dist(rng);
    return x;
}

// Starts from the defaults and sets only the three text fields. Any other key is ignored without a
// word, so a misspelt one would leave the default in place.
FrontendConfig with(std::initializer_list<std::pair<const char *, std::string>> texts) {
    FrontendConfig c;
    for (const auto & [key, value] : texts) {
        const std::string k = key;
        if (k == "pad_mode")
            c.pad_mode = value;
        if (k == "window")
            c.window = value;
        if (k == "normalize")
            c.normalize = value;
    }
    return c;
}

TEST(MelFrontend, RefusedInputsLeaveOutputsUntouched) {
    const MelFrontend fe(with({{"pad_mode", "none"}, {"normalize", "none"}}));
    std::vector<float> out{7.0f};
    int32_t rows = -1, columns = -1;
    // A count of 1000 would be long enough, so the null pointer is the reason for this refusal.
    EXPECT_EQ(fe.compute(nullptr, 1000, out, &rows, &columns, 1, 0), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, std::vector<float>{7.0f});
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(columns, -1);

    // One sample fewer than the 400-sample window; without padding not even one frame fits.
    const Result r = run(fe, noise(399));
    EXPECT_EQ(r.status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r.out, std::vector<float>{7.0f});
    EXPECT_EQ(r.rows, -1);
}

TEST(MelFrontend, FrameCounts) {
    struct Case {
        const char * pad;
        bool ceil;
        size_t samples;
        murmex_status status;
        int32_t frames;
    };
    // Without padding there are 1 + (n - 400) / 160 frames: 560 samples give 2. With padding there
    // are 1 + n / 160, so 16000 give 101, or 16000 / 160 = 100 when ceil_frame_count is set.
    // Constant padding still needs one full hop of 160 samples, and reflection needs 257 because
    // n_fft is 512.
    const Case cases[] = {
        {"none", false, 399, MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {"none", false, 400, MURMEX_STATUS_OK, 1},
        {"none", false, 560, MURMEX_STATUS_OK, 2},
        {"reflect", false, 16000, MURMEX_STATUS_OK, 101},
        {"reflect", true, 16000, MURMEX_STATUS_OK, 100},
        {"constant", false, 159, MURMEX_STATUS_INVALID_ARGUMENT, 0},
        {"constant", false, 160, MURMEX_STATUS_OK, 2},
        {"reflect", false, 256, MURMEX_STATUS_INVALID_ARGUMENT, 0}, // reflect needs n_fft/2 + 1
        {"reflect", false, 257, MURMEX_STATUS_OK, 2},
    };
    for (const Case & c : cases) {
        FrontendConfig config = with({{"pad_mode", c.pad}, {"normalize", "none"}});
        config.ceil_frame_count = c.ceil;
        const Result r = run(MelFrontend(config), noise(c.samples));
        SCOPED_TRACE(std::string(c.pad) + " " + std::to_string(c.samples));
        EXPECT_EQ(r.status, c.status);
        if (c.status == MURMEX_STATUS_OK) {
            EXPECT_EQ(r.rows, 128);
            EXPECT_EQ(r.columns, c.frames);
            EXPECT_EQ(r.out.size(), static_cast<size_t>(128 * c.frames));
        }
    }
}

TEST(MelFrontend, ConfigurationsOutsideTheDataModelAreRefused) {
    FrontendConfig odd;
    odd.n_fft = 401;
    // This uses the default symmetric window, whose Hann formula divides by win_length - 1, here
    // 0.
    FrontendConfig one_sample_symmetric;
    one_sample_symmetric.win_length = 1;
    FrontendConfig short_bank;
    // The expected size is 128 bands x 257 bins = 32896 weights.
    short_bank.mel_filterbank.assign(10, 1.0f);
    // Sizes a model file may carry that would make tables of gigabytes.
    FrontendConfig huge_fft;
    // 2^28 floats alone would take 1 GiB.
    huge_fft.n_fft = 1 << 28;
    FrontendConfig huge_bank;
    huge_bank.num_mels = 1 << 14;
    for (const FrontendConfig & c : {odd, one_sample_symmetric, short_bank, huge_fft, huge_bank}) {
        // Building the front end succeeds even for these; the refusal is the status that compute
        // returns, with the outputs left alone.
        const Result r = run(MelFrontend(c), noise(16000));
        EXPECT_EQ(r.status, MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.out, std::vector<float>{7.0f});
    }
    // A periodic window of one sample is well defined.
    FrontendConfig one_sample_periodic = one_sample_symmetric;
    // The periodic formula divides by win_length itself, 1 here, so no division by zero arises.
    one_sample_periodic.window = "hann_periodic";
    EXPECT_EQ(run(MelFrontend(one_sample_periodic), noise(16000)).status, MURMEX_STATUS_OK);
}

TEST(MelFrontend, PerFeatureNeedsTwoFramesOfStatistics) {
    // Constant padding over two frames leaves one frame for the statistics.
    const MelFrontend constant(with({{"pad_mode", "constant"}}));
    // 160 samples give two columns but only 160 / 160 = 1 that counts, and a deviation dividing by
    // V - 1 would divide by 0. 320 samples leave two.
    EXPECT_EQ(run(constant, noise(160)).status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(constant, noise(320)).status, MURMEX_STATUS_OK);
    const MelFrontend unpadded(with({{"pad_mode", "none"}}));
    // Without padding every frame counts: 400 samples make one frame and are refused, 560 make
    // two.
    EXPECT_EQ(run(unpadded, noise(400)).status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(unpadded, noise(560)).status, MURMEX_STATUS_OK);
}

TEST(MelFrontend, PerFeatureStandardisesEveryBand) {
    for (const char * pad : {"reflect", "constant"}) {
        SCOPED_TRACE(pad);
        const Result r = run(MelFrontend(with({{"pad_mode", pad}})), noise(8000));
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        const bool constant = std::string(pad) == "constant";
        // V is the number of frames behind the mean and deviation. For constant padding the final
        // column is left out: 8000 samples give 51 columns, of which 50 count.
        const int32_t V = constant ? r.columns - 1 : r.columns;
        // A step of 17 looks at eight bands, 0 to 119, spread over the 128.
        for (int32_t m = 0; m < r.rows; m += 17) {
            double sum = 0, squares = 0;
            for (int32_t t = 0; t < V; ++t)
                sum += r.out[m * r.columns + t];
            for (int32_t t = 0; t < V; ++t)
                squares += std::pow(r.out[m * r.columns + t] - sum / V, 2);
            EXPECT_NEAR(sum / V, 0.0, 1e-5);
            // Divides by V - 1, the sample deviation; dividing by V would miss 1 by more than the
            // tolerance at this length.
            EXPECT_NEAR(std::sqrt(squares / (V - 1)), 1.0, 1e-3);
            if (constant) {
                // The column outside the statistics is set to exactly zero, not normalised.
                EXPECT_EQ(r.out[m * r.columns + V], 0.0f);
            }
        }
    }
}

TEST(MelFrontend, NoneZeroesFramesPastTheLastFullHop) {
    // 16000 samples hold 100 full hops, so columns 0 to 99 carry values and column 100 is zeroed,
    // even though no normalisation is asked for.
    const Result r = run(MelFrontend(with({{"normalize", "none"}})), noise(16000));
    ASSERT_EQ(r.columns, 101);
    for (int32_t m = 0; m < r.rows; ++m) {
        EXPECT_EQ(r.out[m * 101 + 100], 0.0f);
        EXPECT_NE(r.out[m * 101 + 99], 0.0f);
    }
}

TEST(MelFrontend, LeadingFrameNormalisations) {
    const std::vector<float> x = noise(16000);
    const MelFrontend per_utterance(with({{"normalize", "per_utterance"}}));
    // By default the last of the 101 possible columns is dropped. The final argument overrides
    // that: 101 keeps them all, 102 is more than exist and is refused, and 3 keeps the leading
    // three.
    EXPECT_EQ(run(per_utterance, x).columns, 100);
    EXPECT_EQ(run(per_utterance, x, 1, 101).columns, 101);
    EXPECT_EQ(run(per_utterance, x, 1, 102).status, MURMEX_STATUS_INVALID_ARGUMENT);
    const Result r = run(per_utterance, x, 1, 3);
    ASSERT_EQ(r.columns, 3);
    // Values over 8 below the maximum M are raised to M - 8, then each becomes (v + 4) / 4, which
    // turns a span of 8 into 2. For M = 0 the output lies between -1 and 1.
    const float top = *std::max_element(r.out.begin(), r.out.end());
    // The largest value is (M + 4)/4, the smallest allowed M/4 - 1.
    for (const float v : r.out)
        EXPECT_GE(v, top - 2.0f - 1e-6f);

    // "global" floors log10 values at 1.5 - 8 before scaling: nothing below -0.625.
    const std::vector<float> quiet(16000, 0.0f);
    // Silence falls below the floor of -6.5, so every value is (-6.5 + 4) / 4 = -0.625.
    const Result g = run(MelFrontend(with({{"normalize", "global"}})), quiet);
    ASSERT_EQ(g.status, MURMEX_STATUS_OK);
    for (const float v : g.out)
        EXPECT_FLOAT_EQ(v, -0.625f);
}

TEST(MelFrontend, DigitalSilence) {
    const std::vector<float> quiet(4000, 0.0f);
    // With no energy in any band only the constant inside the logarithm is left: ln(2^-24) =
    // -16.635532.
    const Result raw = run(MelFrontend(with({{"pad_mode", "none"}, {"normalize", "none"}})), quiet);
    ASSERT_EQ(raw.status, MURMEX_STATUS_OK);
    for (const float v : raw.out)
        EXPECT_NEAR(v, -16.635532f, 1e-5f);
    // Here every band is constant over time, so its deviation is 0. The result has to be exactly 0
    // and not the NaN that dividing 0 by 0 would give.
    const Result normalised = run(MelFrontend(FrontendConfig{}), quiet);
    for (const float v : normalised.out)
        EXPECT_EQ(v, 0.0f);
}

// Frames whose samples are all zero skip the transform; a frame with one sample under its window does not.
TEST(MelFrontend, OnlyFramesOfZerosAreSilent) {
    constexpr size_t impulse = 2000;
    std::vector<float> x(4000, 0.0f);
    x[impulse] = 1.0f;
    // One size is a power of two and the other is not. The window stays at 400 samples, so with
    // 512 the end of each frame has no weight.
    for (const int32_t n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        FrontendConfig c = with({{"pad_mode", "none"}, {"normalize", "none"}});
        c.n_fft = n_fft;
        c.win_length = 400;
        // Pre-emphasis would spread the impulse onto the following sample; without it exactly one
        // sample is nonzero.
        c.pre_emphasis = 0.0f;
        const MelFrontend fe(c);
        const Result r = run(fe, x, 2);
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        const float silence = std::log(0x1p-24f);
        for (int32_t t = 0; t < r.columns; ++t) {
            const size_t first = static_cast<size_t>(t) * 160;
            // Frame t spans samples 160t up to 160t + n_fft. Sample 2000 lies in frames 10 to 12
            // for 512, but only in 11 and 12 for 400, since frame 10 then ends at 1999.
            const bool covered = first <= impulse && impulse < first + static_cast<size_t>(n_fft);
            // covered is tested first, which keeps impulse - first from wrapping below zero.
            // Frames where the window weight is small or zero, such as frame 10 at size 512, are
            // neither silent by rule nor surely loud, so nothing is asserted for them.
            const bool heard = covered && fe.window_coeffs[impulse - first] > 0.1;
            for (int32_t m = 0; m < r.rows; ++m) {
                const float v = r.out[static_cast<size_t>(m) * r.columns + t];
                if (!covered) {
                    ASSERT_NEAR(v, silence, 1e-5f) << "frame " << t << " band " << m;
                } else if (heard) {
                    ASSERT_GT(v, silence + 1.0f) << "frame " << t << " band " << m;
                }
            }
        }
    }
}

TEST(MelFrontend, WindowsSitCentredInTheFrame) {
    const MelFrontend symmetric(FrontendConfig{});
    const MelFrontend periodic(with({{"window", "hann_periodic"}}));
    // A 400-sample window in a 512-sample frame leaves (512 - 400) / 2 = 56 zeros on each side, so
    // it occupies indices 56 to 455.
    EXPECT_EQ(symmetric.window_coeffs.size(), 512u);
    EXPECT_EQ(symmetric.window_coeffs[55], 0.0);
    EXPECT_EQ(symmetric.window_coeffs[56], 0.0); // both Hann windows start at zero
    EXPECT_GT(symmetric.window_coeffs[57], 0.0);
    EXPECT_EQ(symmetric.window_coeffs[456], 0.0);
    // The symmetric window returns to zero on its last sample, up to rounding, while the periodic
    // one would reach zero one sample later and is still positive here.
    EXPECT_NEAR(symmetric.window_coeffs[56 + 399], 0.0, 1e-15);
    EXPECT_GT(periodic.window_coeffs[56 + 399], 0.0);
    EXPECT_NE(symmetric.window_coeffs[100], periodic.window_coeffs[100]);
    // A delivered window goes to offset 0 without padding.
    FrontendConfig given;
    given.pad_mode = "none";
    given.window_values.assign(400, 1.0f);
    const MelFrontend delivered(given);
    EXPECT_EQ(delivered.window_coeffs[0], 1.0);
    EXPECT_EQ(delivered.window_coeffs[400], 0.0);
}

TEST(MelFrontend, SlaneyBankBandRanges) {
    const MelFrontend fe(FrontendConfig{});
    ASSERT_EQ(fe.filterbank.size(), 128u * 257u);
    for (size_t m = 0; m < 128; ++m) {
        // The start of a band is a multiple of 4, so a range can open with zero weights. The end
        // is exclusive and tight: the check after the loop wants a positive weight just before it.
        EXPECT_EQ(fe.band_start[m] % 4, 0);
        for (int32_t k = 0; k < 257; ++k) {
            if (k < fe.band_start[m] || k >= fe.band_end[m]) {
                EXPECT_EQ(fe.filterbank[m * 257 + k], 0.0f);
            }
        }
        EXPECT_GT(fe.filterbank[m * 257 + fe.band_end[m] - 1], 0.0f);
    }
}

// With an identity filterbank and no normalisation the output is ln of the power spectrum.
void check_power_spectrum(int32_t n_fft) {
    FrontendConfig c;
    c.n_fft = n_fft;
    c.win_length = n_fft;
    // One band per bin makes the filterbank square, so the identity matrix hands each bin through
    // unchanged.
    c.num_mels = n_fft / 2 + 1;
    c.pad_mode = "none";
    c.normalize = "none";
    c.pre_emphasis = 0.0f;
    // Together with a window of ones and no pre-emphasis, a tiny clamp keeps everything but the
    // transform from showing in the result.
    c.log_clamp_min = 1e-30f;
    c.window_values.assign(n_fft, 1.0f);
    c.mel_filterbank.assign(static_cast<size_t>(c.num_mels) * c.num_mels, 0.0f);
    for (int32_t k = 0; k < c.num_mels; ++k)
        c.mel_filterbank[k * c.num_mels + k] = 1.0f;
    // Exactly n_fft samples without padding give a single frame, so r.out[k] is bin k.
    const std::vector<float> x = noise(n_fft, 11);
    const Result r = run(MelFrontend(c), x);
    ASSERT_EQ(r.status, MURMEX_STATUS_OK);
    ASSERT_EQ(r.columns, 1);
    for (int32_t k = 0; k < c.num_mels; ++k) {
        std::complex<long double> sum = 0;
        // Sums the transform term by term in long double as the reference. k * j is reduced modulo
        // n_fft before it becomes an angle, which keeps the angle within one turn and its rounding
        // error small; int64_t keeps the product from overflowing.
        for (int32_t j = 0; j < n_fft; ++j) {
            const long double angle =
                -2.0L * std::numbers::pi_v<long double> * ((int64_t{k} * j) % n_fft) / n_fft;
            sum +=
                static_cast<long double>(x[j]) * std::complex<long double>(std::cos(angle), std::sin(angle));
        }
        const double want = static_cast<double>(std::norm(sum));
        // Undoes the natural logarithm, so the powers themselves are compared.
        const double got = std::exp(static_cast<double>(r.out[k]));
        EXPECT_NEAR(got, want, 2e-5 * want + 1e-6) << "n_fft " << n_fft << " bin " << k;
    }
}

TEST(MelFrontend, PowerSpectrumMatchesDirectTransformOnBothPaths) {
    // 512 and 2 are powers of two; 400, 6, 30 and 384 are not. The size of 2 is the smallest even
    // case, with just two bins.
    for (const int32_t n_fft : {512, 400, 2, 6, 30, 384}) {
        check_power_spectrum(n_fft);
    }
}

TEST(MelFrontend, ThreadCountDoesNotChangeTheResult) {
    const std::vector<float> x = noise(3200);
    for (const int32_t n_fft : {512, 400}) {
        FrontendConfig c;
        c.n_fft = n_fft;
        const MelFrontend fe(c);
        const Result one = run(fe, x, 1);
        ASSERT_EQ(one.status, MURMEX_STATUS_OK);
        // A count of 0 is accepted too, and 64 is more than the 21 frames there are. The outputs
        // are compared for exact equality, so no rounding may depend on how frames are shared out.
        for (const int32_t threads : {0, 2, 8, 64}) {
            EXPECT_EQ(run(fe, x, threads).out, one.out) << threads << " threads";
        }
    }
}

TEST(MelFrontend, ConcurrentComputesOnOneFrontEnd) {
    const MelFrontend fe(FrontendConfig{});
    const std::vector<float> x = noise(8000);
    const std::vector<float> want = run(fe, x).out;
    // Sized before the threads start, so each thread writes to its own element and none of them
    // moves.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (auto & slot : got)
        threads.emplace_back([&] { slot = run(fe, x, 2).out; });
    // Every thread is joined before its result is read. All four ran compute on the same const
    // front end, each asking for two threads of its own, and have to match the earlier
    // single-threaded result exactly.
    for (auto & t : threads)
        t.join();
    for (const auto & slot : got)
        EXPECT_EQ(slot, want);
}

} // namespace
