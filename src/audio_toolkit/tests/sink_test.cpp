/*
 * Drives CaptureSink chunk by chunk with a scripted detector and compares what it reports live
 * with what it returns at the end. Each detector verdict depends on the frame number alone, so the
 * sample values are free to mark which chunk a piece of output came from. Probe collects the level
 * bars and the live runs through callbacks, and finish() gives up the recording, the silence
 * verdict and the detector. The last test checks the frequency bands of LevelMeter on their own.
 */
#include "audio_toolkit/audio/sink.h"
#include "audio_toolkit/vad/debounced_vad.h"
#include "fake_detector.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace sonvera::audio_toolkit {
namespace {

using testing::FakeDetector;

// Filled by callbacks that hold a reference to it, so a probe must outlive the sink it is passed
// to.
struct Probe {
    std::vector<std::vector<float>> levels;
    std::vector<std::vector<float>> live;
};

CaptureVad gated_vad(std::size_t frame_size, std::function<bool(std::size_t)> speech,
                     std::function<bool(std::size_t)> fail = {}) {
    auto vad =
        DebouncedVad::create(std::make_unique<FakeDetector>(frame_size, std::move(speech), std::move(fail)));
    // The 52 is the value that comes back as long_hangover_frames once the sink is finished.
    return CaptureVad{std::make_unique<DebouncedVad>(std::move(*vad)), 15, 52};
}

// The live run arrives as a view, so it is copied into the probe. Where a test passes no promise,
// the default one is fulfilled with nobody waiting on it.
CaptureSink make_sink(Probe & probe, CaptureVad vad, bool gating, std::promise<void> ready = {}) {
    return CaptureSink(
        std::move(vad), gating, [&probe](const std::vector<float> & bars) { probe.levels.push_back(bars); },
        [&probe](std::span<const float> run) { probe.live.emplace_back(run.begin(), run.end()); },
        std::move(ready));
}

std::vector<float> tone(std::size_t count, float value = 0.25f) {
    return std::vector<float>(count, value);
}

TEST(CaptureSink, FiresReadinessOnceAndJudgesDigitalSilence) {
    Probe probe;
    std::promise<void> ready;
    auto fired = ready.get_future();
    auto sink = make_sink(probe, gated_vad(512, [](std::size_t) { return false; }), false, std::move(ready));
    // A wait of zero seconds only polls: readiness must be pending before the first chunk and set
    // straight after it.
    EXPECT_EQ(fired.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const std::vector<float> zeros(512, 0.0f);
    // Negative zero differs from zero in its sign bit but compares equal to it, so it must still
    // count as digital silence.
    std::vector<float> negative_zeros(512, -0.0f);
    sink.on_chunk(zeros, 512, 16000, 1);
    EXPECT_EQ(fired.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    sink.on_chunk(negative_zeros, 512, 16000, 1); // a second chunk must not touch the used promise
    auto finished = std::move(sink).finish();
    EXPECT_TRUE(finished.digital_silence);
    EXPECT_EQ(finished.recording.size(), 1024u);
    EXPECT_EQ(finished.vad.long_hangover_frames, 52u);
    ASSERT_TRUE(finished.vad.vad);

    // A sink that received no samples at all must not report digital silence, which needs zeros
    // that were really captured.
    Probe untouched;
    EXPECT_FALSE(make_sink(untouched, gated_vad(512, [](std::size_t) { return false; }), false)
                     .finish()
                     .digital_silence);

    Probe sound;
    auto heard = make_sink(sound, gated_vad(512, [](std::size_t) { return false; }), false);
    std::vector<float> one_nan(512, 0.0f);
    // NaN compares unequal to zero, so a single one among 511 zeros is enough to rule out digital
    // silence.
    one_nan[300] = std::nanf("");
    heard.on_chunk(one_nan, 512, 16000, 1);
    EXPECT_FALSE(std::move(heard).finish().digital_silence);
}

TEST(CaptureSink, MetersEveryWindowOf512Samples) {
    Probe small;
    // Six chunks of 256 are 1536 samples, or three windows of 512, so samples must carry over from
    // one chunk to the next.
    auto sink256 = make_sink(small, gated_vad(256, [](std::size_t) { return false; }), false);
    for (int i = 0; i < 6; ++i)
        sink256.on_chunk(tone(256), 256, 16000, 1);
    EXPECT_EQ(small.levels.size(), 3u);

    Probe large;
    auto sink512 = make_sink(large, gated_vad(512, [](std::size_t) { return false; }), false);
    for (int i = 0; i < 3; ++i)
        sink512.on_chunk(std::vector<float>(512, 0.0f), 512, 16000, 1);
    ASSERT_EQ(large.levels.size(), 3u);
    for (float bar : large.levels[0])
        EXPECT_EQ(bar, 0.0f); // silence is -80 dB everywhere
    EXPECT_EQ(large.levels[0].size(), 16u);
}

TEST(CaptureSink, GatingKeepsOnlyWhatTheDetectorReleases) {
    Probe probe;
    // With gating on and no voiced frame, nothing may reach the live callback or the recording.
    auto sink = make_sink(probe, gated_vad(512, [](std::size_t) { return false; }), true);
    for (int i = 0; i < 4; ++i)
        sink.on_chunk(tone(512), 512, 16000, 1);
    EXPECT_TRUE(probe.live.empty());
    EXPECT_TRUE(std::move(sink).finish().recording.empty());

    Probe opening;
    // Speech starts at frame 1 and is confirmed by the second voiced frame, at chunk 2. Chunk i
    // holds the value (i + 1) * 0.1, so a front of 0.1 proves that chunk 0 was replayed and a back
    // of 0.4 that chunk 3 came last.
    auto speaking = make_sink(opening, gated_vad(512, [](std::size_t i) { return i >= 1; }), true);
    for (int i = 0; i < 4; ++i)
        speaking.on_chunk(tone(512, float(i + 1) * 0.1f), 512, 16000, 1);
    ASSERT_EQ(opening.live.size(), 2u);
    EXPECT_EQ(opening.live[0].size(), 3u * 512u); // the onset at chunk 2 replays chunks 0-2
    EXPECT_EQ(opening.live[0].front(), 0.1f);
    EXPECT_EQ(opening.live[1].size(), 512u);
    const auto recording = std::move(speaking).finish().recording;
    ASSERT_EQ(recording.size(), 4u * 512u);
    EXPECT_EQ(recording.back(), 0.4f);
}

TEST(CaptureSink, DetectorErrorKeepsTheWholeChunkTailIncluded) {
    Probe probe;
    auto sink = make_sink(probe,
                          gated_vad(
                              512, [](std::size_t) { return false; }, [](std::size_t) { return true; }),
                          true);
    // Only the first 100 samples are valid and the rest is padding. When the detector fails, all
    // 512 are kept despite gating, so an error costs no audio.
    std::vector<float> partial(512, 0.0f);
    std::fill(partial.begin(), partial.begin() + 100, 0.5f);
    sink.on_chunk(partial, 100, 16000, 1);
    auto finished = std::move(sink).finish();
    EXPECT_EQ(finished.recording.size(), 512u);
    ASSERT_EQ(probe.live.size(), 1u);
}

TEST(CaptureSink, UngatedPartialChunkKeepsOnlyValidFrames) {
    Probe probe;
    auto sink = make_sink(probe, gated_vad(512, [](std::size_t) { return true; }), false);
    // The second argument limits what is kept of each chunk: 512 + 100 + 0 gives the 612 samples
    // expected at the end.
    sink.on_chunk(tone(512), 512, 16000, 1);
    sink.on_chunk(tone(512), 100, 16000, 1);
    sink.on_chunk(tone(512), 0, 16000, 1);
    EXPECT_EQ(probe.live.size(), 3u); // the empty run is handed on too
    EXPECT_TRUE(probe.live[2].empty());
    EXPECT_EQ(std::move(sink).finish().recording.size(), 612u);
}

TEST(CaptureSink, StopLogShowsTheWithheldTail) {
    std::ostringstream captured;
    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    // Debug level lets the logger pass on everything from debug upwards, so the stop line can
    // reach the captured stream.
    logger->set_level(spdlog::level::debug);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    Probe probe;
    // Speech 0-1 opens, hangover 2-16 passes, 17 closes, 18-19 are withheld speech-free frames.
    auto sink = make_sink(probe, gated_vad(512, [](std::size_t i) { return i < 2; }), true);
    for (int i = 0; i < 20; ++i)
        sink.on_chunk(tone(512), 512, 16000, 1);
    auto finished = std::move(sink).finish();
    // The sink writes to a stream local to this test, so the logger must stop being the default
    // before that stream is destroyed.
    spdlog::set_default_logger(previous);

    // Chunks 0 to 16 are recorded, which makes 17. Chunks 17 to 19 are withheld: 3 * 512 samples
    // at 16 kHz last 96 ms.
    EXPECT_EQ(finished.recording.size(), 17u * 512u);
    EXPECT_NE(captured.str().find("VAD at stop: withheld tail 3 frames (~96ms, 0 voiced), in_speech=false, "
                                  "onset_counter=0, hangover_counter=0"),
              std::string::npos)
        << captured.str();
}

} // namespace
} // namespace sonvera::audio_toolkit

namespace sonvera::audio_toolkit {
namespace {

TEST(LevelMeter, BandsGrowQuadraticallyFrom400HzTo4kHz) {
    // Each pair is a first bin and an end bin, and the next pair starts at that end. At 16 kHz a
    // 512-sample window has bins of 31.25 Hz, and edge i lies at 400 + 3600 * (i / 16)^2 Hz,
    // rounded down to a bin. Edge 8 is 1300 Hz, or 41.6 bins, hence 41, and edge 16 is 4000 Hz,
    // hence 128.
    const std::array<std::pair<std::size_t, std::size_t>, 16> expected = {{{12, 13},
                                                                           {13, 14},
                                                                           {14, 16},
                                                                           {16, 20},
                                                                           {20, 24},
                                                                           {24, 29},
                                                                           {29, 34},
                                                                           {34, 41},
                                                                           {41, 49},
                                                                           {49, 57},
                                                                           {57, 67},
                                                                           {67, 77},
                                                                           {77, 88},
                                                                           {88, 101},
                                                                           {101, 114},
                                                                           {114, 128}}};
    EXPECT_EQ(LevelMeter::make_bands(), expected);
}

} // namespace
} // namespace sonvera::audio_toolkit
