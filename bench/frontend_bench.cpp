// Feature extraction cost in microseconds per second of audio: the log-mel front end (power-of-two and
// mixed-radix FFT paths) at 1, 2 and 8 worker threads, and the Kaldi filter bank, which runs on its
// caller's thread, with 1, 2 and 8 utterances computed side by side.
#include <benchmark/benchmark.h>

#include "frontend/fbank_frontend.h"
#include "frontend/mel_frontend.h"
#include "support/seeded_values.h"

#include <chrono>
#include <thread>
#include <vector>
#include <utility>

namespace {

constexpr int sample_rate = 16000;
constexpr int seconds = 10;

// Built on the first call and then shared. Initialization of a function-local static is
// thread-safe, so the fbank workers may call this at the same time and read one buffer.
const std::vector<float> & audio() {
    static const std::vector<float> samples = test_support::seeded_values(sample_rate * seconds, 42, 0.3f);
    return samples;
}

// Wall time per second of audio, in microseconds.
void report(benchmark::State & state, std::chrono::steady_clock::duration elapsed, double audio_seconds) {
    const double us = std::chrono::duration<double, std::micro>(elapsed).count();
    // For example, 10 iterations over 10 s of audio in 50 ms give 50000 / (10 * 10) = 500
    // microseconds per audio second.
    state.counters["us_per_audio_s"] = us / (static_cast<double>(state.iterations()) * audio_seconds);
}

void mel(benchmark::State & state, int32_t n_fft, int32_t num_mels) {
    murmex::FrontendConfig config;
    config.n_fft = n_fft;
    config.num_mels = num_mels;
    const murmex::MelFrontend frontend(config);
    const auto threads = static_cast<int32_t>(state.range(0));
    std::vector<float> out;
    int32_t rows = 0, columns = 0;
    // Read after the front end is constructed, so its setup stays out of the reported counter.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frontend.compute(audio().data(), audio().size(), out, &rows, &columns, threads, 0);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, std::chrono::steady_clock::now() - start, seconds);
}

void fbank(benchmark::State & state) {
    murmex::FbankConfig config;
    config.num_mels = 80;
    config.sample_rate = sample_rate;
    config.frame_length = 400;
    config.frame_shift = 160;
    config.lfr_m = 7;
    config.lfr_n = 6;
    config.output_dim = 560;
    config.upscale_samples = true;
    const murmex::FbankFrontend frontend(std::move(config));
    const auto parallel = static_cast<int>(state.range(0));
    // One output per thread, so no two workers write the same vector. The vectors outlive the
    // loop, which lets later iterations reuse them.
    std::vector<std::vector<float>> outs(parallel);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        // Starts at 1 because the calling thread computes utterance 0 itself: an argument of 8
        // spawns seven threads, and 1 spawns none. The index is captured by value since the loop
        // changes it while workers run.
        for (int i = 1; i < parallel; ++i) {
            workers.emplace_back([&, i] { frontend.compute(audio().data(), audio().size(), outs[i]); });
        }
        frontend.compute(audio().data(), audio().size(), outs[0]);
        for (auto & w : workers)
            w.join();
        benchmark::DoNotOptimize(outs[0].data());
    }
    // Each iteration handles one 10 s utterance per thread, so 8 in parallel count as 80 s of
    // audio.
    report(state, std::chrono::steady_clock::now() - start, static_cast<double>(seconds) * parallel);
}

void mel_512_128(benchmark::State & state) {
    mel(state, 512, 128);
}
// 400 is 2^4 * 5^2, so this is the mixed-radix case, while 512 above is a power of two.
void mel_400_80(benchmark::State & state) {
    mel(state, 400, 80);
}

} // namespace

// Real time is used because the default CPU time covers the main thread only and would miss work
// done on the other threads.
BENCHMARK(mel_512_128)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mel_400_80)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fbank)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
