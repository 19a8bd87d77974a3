// Per-frame costs on the capture thread: a frame must be handled well within its 16 ms (Earshot) or
// 32 ms (Silero) of audio.
#include "audio_toolkit/audio/level_meter.h"
#include "audio_toolkit/vad/debounced_vad.h"
#include "audio_toolkit/vad/earshot_vad.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace sonvera::audio_toolkit;

// A 0.3 sine with a 0.4 pulse on the first three of each 120 samples, so the signal stays within
// 0.7 in size. One frame is 256 samples, which is 16 ms at 16 kHz.
std::vector<float> voiced_frames(std::size_t frames) {
    std::vector<float> audio(frames * 256);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(float(i) * 0.11f) + ((i % 120) < 3 ? 0.4f : 0.0f);
    return audio;
}

void BM_EarshotFrame(benchmark::State & state) {
    EarshotVad vad;
    const auto audio = voiced_frames(64);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.push_frame(std::span<const float>(audio.data() + at, 256)));
        // The audio is a whole number of frames long, so the slice never runs past its end: with
        // 64 frames, the offset goes from 16128 back to 0.
        at = (at + 256) % audio.size();
    }
}
BENCHMARK(BM_EarshotFrame);

void BM_DebouncedEarshotFrame(benchmark::State & state) {
    auto vad = std::move(*DebouncedVad::create(std::make_unique<EarshotVad>()));
    const auto audio = voiced_frames(64);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.push_frame(std::span<const float>(audio.data() + at, 256)));
        at = (at + 256) % audio.size();
    }
}
BENCHMARK(BM_DebouncedEarshotFrame);

void BM_LevelMeterWindow(benchmark::State & state) {
    LevelMeter meter;
    const auto audio = voiced_frames(2);
    for (auto _ : state) {
        // Refilled in each pass, so copying the 512 samples counts in the measured time.
        meter.buffer().assign(audio.begin(), audio.end());
        benchmark::DoNotOptimize(meter.compute_levels());
    }
}
BENCHMARK(BM_LevelMeterWindow);

} // namespace
