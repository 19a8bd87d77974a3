// The resample stage: block sizes, exact lengths, chunking, and the converter's spectrum against numpy's
// FFT of the same input.

#include "capture/resampler/stage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace recorder {
namespace {

// Drives the resample stage with generated signals and checks what comes out: frame totals, chunk
// sizes, timing, channel separation and spectrum. A test makes a stage, passes interleaved floats
// through feed_all, then calls flush, which must come last because the final frames and the
// partial chunk appear only there. Chunks is the receiving end: it appends the valid samples of
// each delivered chunk and keeps the frame counts separately, so totals are in frames while
// samples stay interleaved. The spectrum test goes further and hands input and output to a Python
// script as raw files.
struct Chunks final : ChunkTarget {
    std::vector<float> samples;
    std::vector<std::size_t> frames;
    void deliver(const AudioChunk & c) override {
        samples.insert(samples.end(), c.valid().begin(), c.valid().end());
        frames.push_back(c.frames);
    }
    std::size_t total() const {
        std::size_t n = 0;
        for (auto f : frames)
            n += f;
        return n;
    }
};

// Feeds in uneven runs, as the ring's two slices come.
void feed_all(ResampleStage & stage, const std::vector<float> & in, Chunks & out) {
    // Run lengths are counted in frames and multiplied by the channel count, so a run never splits
    // a frame as long as the input holds whole frames.
    const std::size_t ch = stage.channels();
    std::size_t at = 0, step = 1;
    while (at < in.size()) {
        // The lengths jump about between 1 and 2400 frames: step 1 gives 338, step 7 gives 2360,
        // step 8 wraps to 297. The min cuts the last run to what is left.
        const std::size_t n = std::min(in.size() - at, ((step * 337) % 2400 + 1) * ch);
        // A fatal assertion in a helper leaves only the helper, so the calling test goes on with
        // whatever had been delivered.
        ASSERT_FALSE(stage.feed(std::span<const float>(in).subspan(at, n), out));
        at += n;
        ++step;
    }
}

// Makes a mono signal from (frequency, amplitude) pairs. The sum is kept in double and rounded to
// float once per sample, so rounding does not build up with the number of tones.
std::vector<float> tones(std::uint32_t rate, std::size_t frames,
                         const std::vector<std::pair<double, double>> & parts) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double v = 0;
        for (auto [f, a] : parts)
            v += a * std::sin(2 * 3.14159265358979323846 * f * static_cast<double>(i) / rate);
        x[i] = static_cast<float>(v);
    }
    return x;
}

// Both block sizes must be whole multiples of the reduced rate ratio. 48000:16000 is 3:1, so 1024
// rounds up to 1026 in and 342 out; 44100:16000 is 441:160, so three units are needed, 1323 in and
// 480 out. The expected delay of 171 is half the 342-frame output block.
TEST(FftResampler, BlockSizesAndDelay) {
    EXPECT_EQ(fft_block_sizes(48000, 16000, 1024).fft_in, 1026u);
    EXPECT_EQ(fft_block_sizes(48000, 16000, 1024).fft_out, 342u);
    EXPECT_EQ(fft_block_sizes(44100, 16000, 1024).fft_in, 1323u);
    EXPECT_EQ(fft_block_sizes(44100, 16000, 1024).fft_out, 480u);
    auto r = FftResampler::create(48000, 16000, 1024, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->output_delay(), 171u);
    EXPECT_EQ((*r)->max_output_frames(), 342u);
}

TEST(ResampleStage, OneSecondGivesExactlyTheOutputRateInFrames) {
    for (const std::uint32_t rate : {44100u, 48000u, 96000u, 22050u, 8000u}) {
        // Chunks of 160 frames are 10 ms at 16 kHz, hence the 100 chunks expected for one second.
        auto stage = ResampleStage::create(rate, 16000, 1, 160);
        ASSERT_TRUE(stage);
        Chunks out;
        feed_all(*stage, tones(rate, rate, {{440, 0.5}}), out);
        ASSERT_FALSE(stage->flush(out));
        // 16000 is no multiple of a converter block such as 342, so the exact total shows that
        // flush trims the padding of the last block.
        EXPECT_EQ(out.total(), 16000u) << rate;
        EXPECT_EQ(out.frames.size(), 100u) << rate;
    }
    // 1.5 s at 44.1 kHz: 24000 frames, the last chunk partial only when the count says so.
    auto stage = ResampleStage::create(44100, 16000, 1, 160);
    Chunks out;
    feed_all(*stage, tones(44100, 44100 + 22050 + 300, {{440, 0.5}}), out);
    ASSERT_FALSE(stage->flush(out));
    // 66450 input frames give 24108.8 output frames, rounded down to 24108. The product, about
    // 1.06e9, still fits in 32 bits; a much longer input would need a wider type here.
    EXPECT_EQ(out.total(), (44100u + 22050u + 300u) * 16000u / 44100u);
    // 24108 is 150 full chunks and 108 frames over. This check suits only totals that leave a
    // remainder: with a multiple of 160 the last chunk would hold 160 while the right side is 0.
    EXPECT_EQ(out.frames.back(), out.total() % 160);
}

TEST(ResampleStage, EqualRatesPassThroughAndTheLastChunkCarriesItsRealFrames) {
    auto stage = ResampleStage::create(16000, 16000, 1, 160);
    ASSERT_TRUE(stage);
    EXPECT_FALSE(stage->has_converter());
    // 16050 frames make 100 full chunks and one of 50. The samples are a ramp of distinct whole
    // numbers, which float holds exactly, so a lost, repeated or swapped sample shows up in the
    // comparison.
    std::vector<float> in(16050);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(i);
    Chunks out;
    feed_all(*stage, in, out);
    ASSERT_FALSE(stage->flush(out));
    ASSERT_EQ(out.frames.size(), 101u);
    EXPECT_EQ(out.frames.back(), 50u);
    // Exact equality is possible because no converter touches the samples at equal rates.
    EXPECT_EQ(out.samples, in);
}

TEST(ResampleStage, NothingFedDeliversNothingAndResetForgetsTheLastRecording) {
    auto stage = ResampleStage::create(48000, 16000, 1, 160);
    Chunks none;
    // Flushing a stage that was never fed must not produce a chunk of padding.
    ASSERT_FALSE(stage->flush(none));
    EXPECT_TRUE(none.frames.empty());

    // A loud first recording left half-way, then a silent one: nothing of the first leaks into it.
    Chunks first;
    feed_all(*stage, tones(48000, 30000, {{1000, 0.9}}), first);
    // There is no flush before the reset, so input still held from the loud recording has to be
    // dropped here.
    stage->reset();
    Chunks second;
    feed_all(*stage, std::vector<float>(4800, 0.0f), second);
    ASSERT_FALSE(stage->flush(second));
    // 4800 frames at 3:1 give 1600. Frames left over in the counters would change this total even
    // if they were silent.
    EXPECT_EQ(second.total(), 1600u);
    // The comparison with zero is exact on purpose: silence transforms to exact zeros, so even a
    // faint overlap from the first recording would fail.
    for (float v : second.samples)
        ASSERT_EQ(v, 0.0f);
}

TEST(ResampleStage, OutputIsInStepWithTheInput) {
    // An impulse at input frame 4800 (0.1 s at 48 kHz) peaks at output frame 1600.
    std::vector<float> in(48000, 0.0f);
    in[4800] = 1.0f;
    auto stage = ResampleStage::create(48000, 16000, 1, 160);
    Chunks out;
    feed_all(*stage, in, out);
    ASSERT_FALSE(stage->flush(out));
    // The output is mono, so the sample index is also the frame index. Converter delay left in the
    // output would move the peak past 1600.
    const auto peak = std::max_element(out.samples.begin(), out.samples.end()) - out.samples.begin();
    EXPECT_EQ(peak, 1600);
}

TEST(ResampleStage, StereoChannelsStayApart) {
    auto stage = ResampleStage::create(48000, 16000, 2, 160);
    // The two channels get different levels with opposite signs, so swapping them gives the wrong
    // sign and mixing them gives 0.125.
    std::vector<float> in(2 * 9600);
    for (std::size_t i = 0; i < 9600; ++i) {
        in[2 * i] = 0.5f;
        in[2 * i + 1] = -0.25f;
    }
    Chunks out;
    feed_all(*stage, in, out);
    ASSERT_FALSE(stage->flush(out));
    // 9600 frames per channel become 3200, which puts frame 1600, checked below, in the middle,
    // far from the start and end transients.
    ASSERT_EQ(out.total(), 3200u);
    // Away from the edges the constant levels come through unchanged.
    EXPECT_NEAR(out.samples[2 * 1600], 0.5f, 1e-4);
    EXPECT_NEAR(out.samples[2 * 1600 + 1], -0.25f, 1e-4);
}

// The parameter is the input rate in Hz; the output rate is 16000 throughout.
class Spectrum : public ::testing::TestWithParam<std::uint32_t> {};

// Tones below the output's Nyquist frequency keep their frequency and level; a tone above it is removed
// instead of folding back into the band.
TEST_P(Spectrum, TonesKeepFrequencyAndLevelAgainstNumpy) {
    const std::uint32_t rate = GetParam();
    // 11000 Hz lies above the output's 8000 Hz limit but below half of the lowest input rate,
    // 22050 Hz, so the input really contains it and the converter has to remove it.
    const std::vector<std::pair<double, double>> parts = {
        {440, 0.5}, {2500, 0.25}, {6000, 0.1}, {11000, 0.3}};
    const std::vector<float> in = tones(rate, rate * 2, parts);
    auto stage = ResampleStage::create(rate, 16000, 1, 160);
    ASSERT_TRUE(stage);
    Chunks out;
    feed_all(*stage, in, out);
    ASSERT_FALSE(stage->flush(out));
    ASSERT_EQ(out.total(), 32000u);

    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("resampler-spectrum-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Writes bare floats in the machine's byte order with no header, which is why the rates travel
    // on the command line.
    auto write = [](const std::filesystem::path & p, const std::vector<float> & v) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char *>(v.data()),
                static_cast<std::streamsize>(v.size() * sizeof(float)));
    };
    write(dir / "in.f32", in);
    write(dir / "out.f32", out.samples);
    // 5000 Hz is where an unfiltered 11 kHz tone would fold to (16000 - 11000).
    const std::string cmd = std::string(RECORDER_PYTHON) + " " + RECORDER_SPECTRUM_SCRIPT + " " +
                            (dir / "in.f32").string() + " " + std::to_string(rate) + " " +
                            (dir / "out.f32").string() + " 16000 440 2500 6000 5000";
    FILE * pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    // The output is read to its end before pclose, so the script is not cut off while still
    // writing and its exit status can be trusted to be its own.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        text += buf;
    ASSERT_EQ(::pclose(pipe), 0) << "python3 with numpy is needed: " << text;
    // A failed assertion above returns before this, so the two sample files stay on disk after a
    // failed script run.
    std::filesystem::remove_all(dir);
    const auto result = nlohmann::json::parse(text);
    std::printf("%u Hz: %s\n", rate, text.c_str());
    // Results are matched by position with the frequencies in the command: 0 to 2 are the tones to
    // keep, 3 is the 5000 Hz probe.
    for (int i = 0; i < 3; ++i) {
        const auto & a = result["input"][i];
        const auto & b = result["output"][i];
        EXPECT_NEAR(b["freq"].get<double>(), a["freq"].get<double>(), 1.0) << rate << " tone " << i;
        // 0.05 dB allows a level change of about 0.6 percent.
        EXPECT_NEAR(b["db"].get<double>(), a["db"].get<double>(), 0.05) << rate << " tone " << i;
    }
    EXPECT_LT(result["output"][3]["db"].get<double>(), -90.0) << rate << ": the 11 kHz tone folded back";
}

// The rates cover a fractional ratio (441:160) and two whole ones (3:1 and 6:1).
INSTANTIATE_TEST_SUITE_P(Rates, Spectrum, ::testing::Values(44100u, 48000u, 96000u));

} // namespace
} // namespace recorder
