// Capture engine costs. Per second of 48 kHz stereo microphone input (averaged to mono, resampled to
// 16 kHz, 160-frame chunks into a sink that only counts): the audio thread's data callback and the
// delivery thread's drain, conversion and delivery. Beside them, the engine's FFT resampler against
// soxr (high quality, the audio toolkit's setting) on the same input; items are input frames.
#include "capture/delivery/delivery.h"
#include "capture/resampler/stage.h"
#include "capture/transport/pump.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace recorder;

// Returns interleaved samples, so frame i of channel c sits at i * channels + c. The slow sine
// depends on the channel, with factor 3 for the first and 4 for the second, so averaging stereo
// mixes two different signals. The amplitudes add up to at most 0.4, which stays clear of full
// scale.
std::vector<float> speechlike(std::size_t frames, std::size_t channels) {
    std::vector<float> x(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            x[i * channels + c] =
                0.3f * std::sin(0.037f * float(i)) + 0.1f * std::sin(0.0021f * float(i * (c + 3)));
    return x;
}

// Does next to no work per chunk, so the measured time belongs to the engine.
struct CountingSink final : Sink {
    std::size_t frames = 0;
    void handle(const AudioChunk & c) override { frames += c.frames; }
};

// Hands the channel's receiving end back through rx, so the caller can hold it for the length of
// the benchmark. The clock is only borrowed by reference, hence the empty deleter: the shared
// pointer must not delete it.
std::shared_ptr<CaptureShared> make_shared_state(EventChannel::Receiver & rx) {
    auto [tx, r] = EventChannel::make();
    rx = std::move(r);
    return std::make_shared<CaptureShared>(
        std::shared_ptr<const Clock>(&system_clock(), [](const Clock *) {}), tx);
}

// One iteration stands for one second of input: 100 blocks of 480 frames make 48000 frames.
// Emptying the ring is part of the timed loop.
void BM_AudioThreadPerSecond48kStereo(benchmark::State & state) {
    EventChannel::Receiver rx;
    auto shared = make_shared_state(rx);
    // Averaging leaves one channel, so 96000 slots hold two seconds, twice what an iteration
    // writes.
    auto [producer, consumer] = make_audio_ring(2 * 48000);
    PumpState pump{ChannelSelection::average(), std::move(producer), shared, 2};
    const std::vector<float> block = speechlike(480, 2); // 10 ms
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            transport_pump(pump, {CaptureSampleFormat::F32, block.data(), block.size()});
        // Takes everything out by hand in place of a delivery thread. Without the commit the slots
        // would stay occupied, and the ring would fill after two iterations.
        const std::size_t n = consumer.slots();
        RingSlices s;
        consumer.read_chunk(n, s);
        consumer.commit(n);
    }
    // Iterations per second equal seconds of audio per second, since each iteration is one second
    // of input.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioThreadPerSecond48kStereo)->Unit(benchmark::kMicrosecond);

// Runs the delivery on the benchmark's own thread by calling pass directly, so no thread switching
// enters the result.
void BM_DeliveryThreadPerSecond48kStereo(benchmark::State & state) {
    EventChannel::Receiver rx;
    auto shared = make_shared_state(rx);
    auto [producer, consumer] = make_audio_ring(2 * 48000);
    PumpState pump{ChannelSelection::average(), std::move(producer), shared, 2};
    DeliveryParts parts;
    parts.consumer = std::move(consumer);
    // The rates and the channel count given here must agree with the three fields set below. The
    // channel count is 1 because the pump has already averaged the stereo input.
    parts.stage.emplace(std::move(*ResampleStage::create(48000, 16000, 1, 160)));
    parts.ring_channels = 1;
    parts.device_rate = 48000;
    parts.output_rate = 16000;
    auto [commands, command_rx] = CommandChannel::make();
    auto [exit_tx, exit_rx] = ExitChannel::make();
    Delivery delivery(std::move(parts), shared, std::move(command_rx), std::move(exit_tx));
    commands.send(StartCommand{std::make_unique<CountingSink>(), system_clock().now()});
    // One pass outside the timed loop, after the start command has been sent and before audio is
    // in the ring.
    delivery.pass(std::chrono::milliseconds(0));
    const std::vector<float> block = speechlike(480, 2);
    for (auto _ : state) {
        // Filling the ring is the audio thread's share, measured in the benchmark above, so the
        // clock is stopped for it.
        state.PauseTiming();
        for (int i = 0; i < 100; ++i)
            transport_pump(pump, {CaptureSampleFormat::F32, block.data(), block.size()});
        state.ResumeTiming();
        // The ring is empty once the free slots equal its capacity. The passes must drain it
        // completely for this loop to end.
        while (pump.producer.slots() < pump.producer.capacity())
            delivery.pass(std::chrono::milliseconds(0));
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliveryThreadPerSecond48kStereo)->Unit(benchmark::kMicrosecond);

void BM_FftResampler(benchmark::State & state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    // Created once outside the loop, so setup is not timed and the iterations continue one stream.
    auto stage = std::move(*ResampleStage::create(rate, 16000, 1, 160));
    struct Null final : ChunkTarget {
        void deliver(const AudioChunk &) override {}
    } null;
    const std::vector<float> input = speechlike(rate, 1);
    for (auto _ : state) {
        // Feeds one second in pieces of 2400 frames. At 44100 Hz that is 18 full pieces and a last
        // one of 900; 48000 and 96000 divide evenly into 20 and 40.
        for (std::size_t at = 0; at < input.size(); at += 2400)
            stage.feed(
                std::span<const float>(input).subspan(at, std::min<std::size_t>(2400, input.size() - at)),
                null);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(rate));
}
BENCHMARK(BM_FftResampler)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

void BM_Soxr(benchmark::State & state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel of float samples, as for the FFT stage. The null runtime spec leaves soxr at its
    // defaults.
    soxr_t soxr = soxr_create(double(rate), 16000.0, 1, &error, &io, &quality, nullptr);
    const std::vector<float> input = speechlike(rate, 1);
    // Room for more than a second of output, while one piece yields far less: 2400 frames at 44100
    // Hz come to about 871 at 16 kHz. The output size therefore does not limit a call.
    std::vector<float> output(16000 + 4096);
    for (auto _ : state) {
        for (std::size_t at = 0; at < input.size(); at += 2400) {
            std::size_t used = 0, made = 0;
            // Null input, which would flush the resampler, is not passed, so its state carries on
            // into the next iteration like that of the FFT stage.
            soxr_process(soxr, input.data() + at, std::min<std::size_t>(2400, input.size() - at), &used,
                         output.data(), output.size(), &made);
            benchmark::DoNotOptimize(made);
        }
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(state.iterations() * std::int64_t(rate));
}
BENCHMARK(BM_Soxr)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

} // namespace
